class Document:
    def __init__(self):
        self.roots = []

    def add_root(self, model):
        self.roots.append(model)


_doc = Document()


def curdoc():
    return _doc
