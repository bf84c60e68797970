"""A stand-in for the streamlit framework, which this host does not have,
for tests of python-streamlit content: `streamlit run FILE` with the server
options below runs the script once, collecting what it writes with
`write`, and serves that page under the base URL path, with the websocket
echo of halyard_standin, answering the first subprotocol offered. As the
newer server does, it refuses a "unix://" address. An option it does not
know stops it."""

_written = []


def write(*values):
    _written.append(" ".join(str(v) for v in values))


def title(text):
    write(text)
