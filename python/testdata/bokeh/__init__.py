"""A stand-in for the bokeh framework, which this host does not have, for
tests of python-bokeh content (and, beneath the panel stand-in, of
python-panel content): `bokeh serve FILE... --address --port --prefix
--allow-websocket-origin` runs each file once into the current document
(`bokeh.io.curdoc()`, roots such as `bokeh.models.Div`) and serves the
roots' texts under the prefix, with the websocket echo of halyard_standin,
refusing websockets from origins it was not told to allow (by the option or
BOKEH_ALLOW_WS_ORIGIN) and websockets without the ["bokeh", token]
subprotocols. As 3.0 does, it refuses --allow-websocket-origin beside
--unix-socket. An option it does not know stops it."""
