import html as _html


class Div:
    def __init__(self, children=""):
        self.children = children

    def render(self):
        return "<div>%s</div>" % _html.escape(str(self.children))
