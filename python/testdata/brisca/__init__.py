"""A stand-in for the brisca framework, which this host does not have, for
tests and benchmarks of python-brisca content: App(page, on_message) is an
ASGI application that serves page (HTML text) to every HTTP request and
answers each text message of the page's websocket, "/websocket/", with what
on_message returns for it (None: no answer). Standard library only."""


class App:
    def __init__(self, page, on_message):
        self.page = page.encode("utf-8")
        self.on_message = on_message

    async def __call__(self, scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                m = await receive()
                if m["type"] == "lifespan.startup":
                    await send({"type": "lifespan.startup.complete"})
                elif m["type"] == "lifespan.shutdown":
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        if scope["type"] == "websocket":
            await self.websocket(scope, receive, send)
            return
        while (await receive()).get("more_body"):
            pass
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/html; charset=utf-8")]})
        await send({"type": "http.response.body", "body": self.page})

    async def websocket(self, scope, receive, send):
        await receive()
        if scope["path"] != "/websocket/":
            await send({"type": "websocket.close", "code": 1008})
            return
        await send({"type": "websocket.accept"})
        while True:
            m = await receive()
            if m["type"] == "websocket.disconnect":
                return
            text = m.get("text")
            if text is None:
                text = (m.get("bytes") or b"").decode("utf-8", "replace")
            reply = self.on_message(text)
            if reply is not None:
                await send({"type": "websocket.send", "text": reply})
