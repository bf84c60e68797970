"""A stand-in for the panel framework, which this host does not have, for
tests of python-panel content: `panel.panel(obj).servable()` adds obj to
the current document, and `panel serve` is the bokeh stand-in's serve
command, which it depends on as the real framework does."""

from bokeh.io import curdoc


class Pane:
    def __init__(self, obj):
        self.text = str(obj)

    def servable(self):
        curdoc().add_root(self)
        return self


def panel(obj):
    return Pane(obj)
