from bokeh.server import serve_command

if __name__ == "__main__":
    serve_command("panel")
