import panel as pn

pn.panel("panel page").servable()
