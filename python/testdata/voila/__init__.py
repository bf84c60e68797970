"""A stand-in for the voila notebook server, which this host does not have,
for tests of jupyter-voila content: `voila NOTEBOOK --Voila.ip= --Voila.port=
--no-browser --Voila.base_url=` runs the notebook's code cells once and
serves their printed output under the base URL, with the websocket echo of
halyard_standin standing for the kernel channels. Without --no-browser it
stops, as there is no browser to open; so does an option it does not
know."""
