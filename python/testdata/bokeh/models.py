class Div:
    def __init__(self, text=""):
        self.text = text
