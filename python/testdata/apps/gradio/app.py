import gradio as gr

demo = gr.Interface(fn=lambda text: "gradio " + text, inputs="text", outputs="text")

if __name__ == "__main__":
    demo.launch()
