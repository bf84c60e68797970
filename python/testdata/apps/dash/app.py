from dash import Dash, html

app = Dash(__name__)
app.layout = html.Div("dash page")
