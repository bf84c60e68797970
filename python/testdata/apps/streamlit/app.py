import streamlit as st

st.write("streamlit page")
