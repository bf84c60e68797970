# A small HTTP/1.1 and websocket server in base R for the content scripts
# (run_app.R, run_api.R): one process, one thread, connections multiplexed
# with socketSelect. It listens on the worker's host alone and checks the
# worker's shared secret on every request before any content code sees it.

# 32-bit words are doubles in [0, 2^32): R's integers are signed and
# 0x80000000 is NA, so the bit operations work on 16-bit halves.
.hyWord <- 4294967296
.hyHalf <- function(x, y, f) {
  f(x %/% 65536, y %/% 65536) * 65536 + f(x %% 65536, y %% 65536)
}
.hyAnd <- function(x, y) .hyHalf(x, y, bitwAnd)
.hyOr <- function(x, y) .hyHalf(x, y, bitwOr)
.hyXor <- function(x, y) .hyHalf(x, y, bitwXor)
.hyNot <- function(x) .hyWord - 1 - x
.hyRotl <- function(x, n) (x * 2^n) %% .hyWord + x %/% 2^(32 - n)

# SHA-1 of a raw vector, as 20 raw bytes (for the websocket handshake).
hySha1 <- function(msg) {
  bits <- length(msg) * 8
  padded <- c(msg, as.raw(0x80), raw((55 - length(msg)) %% 64))
  lenBytes <- as.raw(rev((bits %/% 256^(0:7)) %% 256))
  padded <- c(padded, lenBytes)
  h <- c(0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0)
  bytes <- as.numeric(padded)
  for (block in seq(0, length(bytes) - 1, by = 64)) {
    b <- bytes[block + 1:64]
    w <- numeric(80)
    w[1:16] <- b[seq(1, 64, 4)] * 16777216 + b[seq(2, 64, 4)] * 65536 + b[seq(3, 64, 4)] * 256 + b[seq(4, 64, 4)]
    for (t in 17:80) w[t] <- .hyRotl(.hyXor(.hyXor(w[t - 3], w[t - 8]), .hyXor(w[t - 14], w[t - 16])), 1)
    a <- h[1]; bb <- h[2]; cc <- h[3]; d <- h[4]; e <- h[5]
    for (t in 1:80) {
      if (t <= 20) {
        f <- .hyOr(.hyAnd(bb, cc), .hyAnd(.hyNot(bb), d)); k <- 0x5A827999
      } else if (t <= 40) {
        f <- .hyXor(.hyXor(bb, cc), d); k <- 0x6ED9EBA1
      } else if (t <= 60) {
        f <- .hyOr(.hyOr(.hyAnd(bb, cc), .hyAnd(bb, d)), .hyAnd(cc, d)); k <- 0x8F1BBCDC
      } else {
        f <- .hyXor(.hyXor(bb, cc), d); k <- 0xCA62C1D6
      }
      tmp <- (.hyRotl(a, 5) + f + e + k + w[t]) %% .hyWord
      e <- d; d <- cc; cc <- .hyRotl(bb, 30); bb <- a; a <- tmp
    }
    h <- (h + c(a, bb, cc, d, e)) %% .hyWord
  }
  as.raw(unlist(lapply(h, function(x) (x %/% 256^(3:0)) %% 256)))
}

.hyAlphabet <- strsplit("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", "")[[1]]

# Standard base64 with padding.
hyBase64 <- function(bytes) {
  n <- length(bytes)
  if (n == 0) return("")
  pad <- (3 - n %% 3) %% 3
  v <- as.integer(c(bytes, raw(pad)))
  m <- matrix(v, nrow = 3)
  triple <- m[1, ] * 65536 + m[2, ] * 256 + m[3, ]
  idx <- rbind(triple %/% 262144, (triple %/% 4096) %% 64, (triple %/% 64) %% 64, triple %% 64)
  chars <- .hyAlphabet[as.vector(idx) + 1]
  if (pad > 0) chars[(length(chars) - pad + 1):length(chars)] <- "="
  paste(chars, collapse = "")
}

# Equal texts, compared in a time that does not depend on where they
# differ.
hySecretEqual <- function(got, want) {
  a <- as.integer(charToRaw(enc2utf8(got)))
  b <- as.integer(charToRaw(enc2utf8(want)))
  n <- max(length(a), length(b), 1)
  a <- c(a, integer(n - length(a)))
  b <- c(b, integer(n - length(b)))
  sum(bitwXor(a, b)) == 0 && length(charToRaw(got)) == length(charToRaw(want))
}

.hyReasons <- c("200" = "OK", "201" = "Created", "204" = "No Content", "301" = "Moved Permanently",
                "302" = "Found", "304" = "Not Modified", "400" = "Bad Request", "401" = "Unauthorized",
                "403" = "Forbidden", "404" = "Not Found", "405" = "Method Not Allowed",
                "413" = "Payload Too Large", "431" = "Request Header Fields Too Large",
                "500" = "Internal Server Error", "501" = "Not Implemented")

# Percent-decoding that refuses a malformed escape, a NUL and text that is
# not UTF-8 (the caller answers 400).
.hyUrlDecode <- function(x, plus = TRUE) {
  vapply(x, function(s) {
    if (plus) s <- gsub("+", " ", s, fixed = TRUE)
    if (grepl("%(?![0-9A-Fa-f]{2})", s, perl = TRUE)) stop("malformed percent escape")
    bytes <- charToRaw(s)
    at <- which(bytes == charToRaw("%"))
    if (length(at) > 0) {
      hex <- vapply(at, function(i) rawToChar(bytes[(i + 1):(i + 2)]), "")
      bytes[at] <- as.raw(strtoi(hex, 16L))
      bytes <- bytes[-c(at + 1, at + 2)]
    }
    if (any(bytes == as.raw(0))) stop("NUL in URL")
    out <- rawToChar(bytes)
    Encoding(out) <- "UTF-8"
    if (!validUTF8(out)) stop("URL is not UTF-8")
    out
  }, "", USE.NAMES = FALSE)
}

# "a=1&b=x%20y" as a named list of decoded values.
hyParseQuery <- function(text) {
  if (!nzchar(text)) return(list())
  pairs <- strsplit(text, "&", fixed = TRUE)[[1]]
  pairs <- pairs[nzchar(pairs)]
  at <- regexpr("=", pairs, fixed = TRUE)
  keys <- ifelse(at > 0, substring(pairs, 1, at - 1), pairs)
  values <- ifelse(at > 0, substring(pairs, at + 1), "")
  stats::setNames(as.list(.hyUrlDecode(values)), .hyUrlDecode(keys))
}

.hyFind <- function(haystack, needle) {
  at <- grepRaw(needle, haystack, fixed = TRUE)
  if (length(at) == 0) 0L else at
}

.hyCRLF <- as.raw(c(13, 10))
.hyHeadEnd <- as.raw(c(13, 10, 13, 10))
.hyMaxHead <- 65536
.hyMaxBody <- 64 * 1024 * 1024

.hyText <- function(body) {
  if (is.raw(body)) return(body)
  if (is.null(body)) return(raw())
  charToRaw(enc2utf8(paste(as.character(body), collapse = "")))
}

# The bytes of one response. headers is a named list or character vector;
# headOnly keeps the body's length but not the body.
hyResponseBytes <- function(status, headers = list(), body = raw(), keepAlive = TRUE, headOnly = FALSE) {
  body <- .hyText(body)
  status <- as.integer(status)
  reason <- .hyReasons[as.character(status)]
  if (is.na(reason)) reason <- "Status"
  names <- names(headers)
  if (is.null(names)) names <- character()
  keep <- !(tolower(names) %in% c("content-length", "connection", "transfer-encoding"))
  lines <- sprintf("%s: %s", names[keep], vapply(headers[keep], function(v) paste(as.character(v), collapse = ", "), ""))
  if (!any(tolower(names) == "content-type") && length(body) > 0) lines <- c(lines, "Content-Type: text/plain; charset=utf-8")
  # paste0 of no lines would still give one line end, ending the head early.
  fields <- if (length(lines) > 0) paste0(lines, "\r\n", collapse = "") else ""
  head <- paste0(sprintf("HTTP/1.1 %d %s\r\n", status, reason), fields,
                 sprintf("Content-Length: %d\r\n", length(body)),
                 if (keepAlive) "" else "Connection: close\r\n", "\r\n")
  if (headOnly) charToRaw(head) else c(charToRaw(head), body)
}

# Parses the head and body at the front of buf. Returns NULL while more
# bytes are needed, list(need = bytes, expect) when the head says how many,
# list(error = status) for a request to refuse, or list(request = ...,
# rest = remaining bytes).
hyParseRequest <- function(buf) {
  end <- .hyFind(buf, .hyHeadEnd)
  if (end == 0) {
    if (length(buf) > .hyMaxHead) return(list(error = 431L))
    return(NULL)
  }
  if (end > .hyMaxHead) return(list(error = 431L))
  head <- rawToChar(buf[seq_len(end - 1)])
  lines <- strsplit(head, "\r\n", fixed = TRUE)[[1]]
  first <- strsplit(lines[1], " ", fixed = TRUE)[[1]]
  if (length(first) != 3 || !startsWith(first[3], "HTTP/1.")) return(list(error = 400L))
  fields <- lines[-1]
  colon <- regexpr(":", fields, fixed = TRUE)
  if (any(colon < 2)) return(list(error = 400L))
  headers <- list()
  for (i in seq_along(fields)) {
    name <- tolower(substring(fields[i], 1, colon[i] - 1))
    value <- trimws(substring(fields[i], colon[i] + 1))
    headers[[name]] <- if (is.null(headers[[name]])) value else paste(headers[[name]], value, sep = ", ")
  }
  rest <- buf[-seq_len(end + 3)]
  body <- raw()
  te <- headers[["transfer-encoding"]]
  if (!is.null(te) && grepl("chunked", tolower(te), fixed = TRUE)) {
    at <- 1L
    repeat {
      lineEnd <- .hyFind(rest[at:length(rest)], .hyCRLF)
      if (at > length(rest) || lineEnd == 0) return(NULL)
      sizeText <- sub(";.*$", "", rawToChar(rest[at:(at + lineEnd - 2)]))
      size <- strtoi(trimws(sizeText), 16L)
      if (is.na(size) || size < 0) return(list(error = 400L))
      if (length(body) + size > .hyMaxBody) return(list(error = 413L))
      start <- at + lineEnd + 1
      if (size == 0) {
        # No trailers are sent by the proxy; the last chunk ends the body.
        if (length(rest) < start + 1) return(NULL)
        rest <- rest[-seq_len(start + 1)]
        break
      }
      if (length(rest) < start + size + 1) return(NULL)
      body <- c(body, rest[start:(start + size - 1)])
      at <- start + size + 2
    }
  } else if (!is.null(headers[["content-length"]])) {
    n <- suppressWarnings(as.numeric(headers[["content-length"]]))
    if (is.na(n) || n < 0) return(list(error = 400L))
    if (n > .hyMaxBody) return(list(error = 413L))
    if (length(rest) < n) return(list(need = end + 3 + n, expect = headers[["expect"]]))
    body <- rest[seq_len(n)]
    rest <- rest[-seq_len(n)]
  }
  target <- first[2]
  q <- regexpr("?", target, fixed = TRUE)
  path <- if (q > 0) substring(target, 1, q - 1) else target
  query <- if (q > 0) substring(target, q + 1) else ""
  bodyText <- if (any(body == as.raw(0))) body else rawToChar(body)
  decoded <- tryCatch(list(path = .hyUrlDecode(path, plus = FALSE), query = hyParseQuery(query)),
                      error = function(e) NULL)
  if (is.null(decoded)) return(list(error = 400L))
  list(request = list(method = first[1], path = decoded$path, query = decoded$query,
                      headers = headers, body = bodyText, version = first[3], target = target),
       rest = rest)
}

# One websocket frame: opcode and payload (raw), unmasked, from the server.
hyFrame <- function(opcode, payload) {
  n <- length(payload)
  len <- if (n < 126) {
    as.raw(n)
  } else if (n < 65536) {
    as.raw(c(126, n %/% 256, n %% 256))
  } else {
    as.raw(c(127, rev((n %/% 256^(0:7)) %% 256)))
  }
  c(as.raw(0x80 + opcode), len, payload)
}

# The first complete frame of buf: NULL while more bytes are needed,
# list(need = bytes) when the frame says how many, else list(fin, opcode,
# payload, rest).
hyParseFrame <- function(buf) {
  if (length(buf) < 2) return(NULL)
  b1 <- as.integer(buf[1]); b2 <- as.integer(buf[2])
  masked <- b2 >= 128
  n <- b2 %% 128
  at <- 3
  if (n == 126) {
    if (length(buf) < 4) return(NULL)
    n <- as.integer(buf[3]) * 256 + as.integer(buf[4]); at <- 5
  } else if (n == 127) {
    if (length(buf) < 10) return(NULL)
    n <- sum(as.numeric(buf[3:10]) * 256^(7:0)); at <- 11
    if (n > .hyMaxBody) return(list(error = TRUE))
  }
  need <- at - 1 + (if (masked) 4 else 0) + n
  if (length(buf) < need) return(list(need = need))
  payload <- raw()
  if (masked) {
    key <- buf[at:(at + 3)]
    at <- at + 4
    if (n > 0) payload <- xor(buf[at:(at + n - 1)], rep_len(key, n))
  } else if (n > 0) {
    payload <- buf[at:(at + n - 1)]
  }
  list(fin = b1 >= 128, opcode = b1 %% 16, payload = payload, rest = buf[-seq_len(need)])
}

.hyNewConn <- function(con) {
  state <- new.env(parent = emptyenv())
  state$con <- con
  state$buf <- raw()
  # Bytes read but not yet joined to buf, and the length buf must reach
  # before parsing again: joining every read of a large body would copy it
  # once per read.
  state$chunks <- list()
  state$pending <- 0
  state$need <- 0
  state$continued <- FALSE
  state$ws <- FALSE
  state$message <- raw()
  state$messageOp <- 0
  state$guid <- ""
  state$open <- TRUE
  state
}

.hyWrite <- function(state, bytes) {
  ok <- tryCatch({
    writeBin(bytes, state$con)
    flush(state$con)
    TRUE
  }, error = function(e) FALSE)
  if (!ok) state$open <- FALSE
}

.hyWantsClose <- function(req) {
  conn <- tolower(if (is.null(req$headers[["connection"]])) "" else req$headers[["connection"]])
  if (req$version == "HTTP/1.0") return(!grepl("keep-alive", conn, fixed = TRUE))
  grepl("close", conn, fixed = TRUE)
}

# Calls f, turning an error into a 500 logged on standard error.
.hyCall <- function(f, ...) {
  tryCatch(f(...), error = function(e) {
    cat(sprintf("Error in request handler: %s\n", conditionMessage(e)), file = stderr())
    list(status = 500L, headers = list(), body = "Internal Server Error")
  })
}

.hyUpgrade <- function(state, req, opts) {
  key <- req$headers[["sec-websocket-key"]]
  if (is.null(key) || is.null(opts$websocket)) {
    .hyWrite(state, hyResponseBytes(if (is.null(key)) 400L else 404L, list(), "", FALSE))
    state$open <- FALSE
    return(invisible())
  }
  accept <- hyBase64(hySha1(charToRaw(paste0(key, "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"))))
  .hyWrite(state, charToRaw(paste0("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n",
                                   "Sec-WebSocket-Accept: ", accept, "\r\n\r\n")))
  state$ws <- TRUE
  guid <- req$headers[["guid"]]
  if (!is.null(guid) && grepl("^[[:alnum:]_-]+$", guid)) state$guid <- guid
}

.hyServeWebsocket <- function(state, opts) {
  repeat {
    frame <- hyParseFrame(state$buf)
    if (is.null(frame)) return(invisible())
    if (!is.null(frame$need)) {
      state$need <- frame$need
      return(invisible())
    }
    if (!is.null(frame$error)) {
      .hyWrite(state, hyFrame(8, as.raw(c(0x03, 0xF1))))
      state$open <- FALSE
      return(invisible())
    }
    state$buf <- frame$rest
    op <- frame$opcode
    if (op == 8) {
      .hyWrite(state, hyFrame(8, frame$payload[seq_len(min(2, length(frame$payload)))]))
      state$open <- FALSE
      return(invisible())
    }
    if (op == 9) {
      .hyWrite(state, hyFrame(10, frame$payload))
      next
    }
    if (op == 10) next
    if (op != 0) state$messageOp <- op
    state$message <- c(state$message, frame$payload)
    if (!frame$fin) next
    message <- if (state$messageOp == 1) rawToChar(state$message) else state$message
    binary <- state$messageOp == 2
    state$message <- raw()
    reply <- tryCatch(opts$websocket(message), error = function(e) {
      cat(sprintf("Error in websocket handler: %s\n", conditionMessage(e)), file = stderr())
      NULL
    })
    if (!is.null(reply)) {
      if (is.raw(reply) || binary && !is.character(reply)) {
        .hyWrite(state, hyFrame(2, as.raw(reply)))
      } else {
        .hyWrite(state, hyFrame(1, .hyText(reply)))
      }
    }
    if (isTRUE(opts$traceFlush) && nzchar(state$guid)) {
      cat(sprintf("_n_flushReact %s @ %.6f\n", state$guid, as.numeric(Sys.time())))
      flush(stdout())
    }
  }
}

.hyServeHTTP <- function(state, opts) {
  repeat {
    parsed <- hyParseRequest(state$buf)
    if (is.null(parsed)) return(invisible())
    if (!is.null(parsed$need)) {
      state$need <- parsed$need
      if (!is.null(parsed$expect) && tolower(parsed$expect) == "100-continue" && !state$continued) {
        state$continued <- TRUE
        .hyWrite(state, charToRaw("HTTP/1.1 100 Continue\r\n\r\n"))
      }
      return(invisible())
    }
    state$continued <- FALSE
    if (!is.null(parsed$error)) {
      .hyWrite(state, hyResponseBytes(parsed$error, list(), "", FALSE))
      state$open <- FALSE
      return(invisible())
    }
    state$buf <- parsed$rest
    req <- parsed$request
    secretHeader <- tolower(opts$secretHeader)
    got <- req$headers[[secretHeader]]
    if (!hySecretEqual(if (is.null(got)) "" else got, opts$secret)) {
      .hyWrite(state, hyResponseBytes(403L, list(), "Forbidden", FALSE))
      state$open <- FALSE
      return(invisible())
    }
    req$headers[[secretHeader]] <- NULL
    upgrade <- req$headers[["upgrade"]]
    if (!is.null(upgrade) && tolower(upgrade) == "websocket") {
      if (req$path == "/websocket/" && !is.null(opts$websocket)) {
        .hyUpgrade(state, req, opts)
        if (state$ws && length(state$buf) > 0) .hyServeWebsocket(state, opts)
      } else {
        .hyWrite(state, hyResponseBytes(404L, list(), "Not Found", FALSE))
        state$open <- FALSE
      }
      return(invisible())
    }
    res <- .hyCall(opts$http, req)
    if (!is.list(res)) res <- list(status = 500L, body = "Internal Server Error")
    status <- if (is.null(res$status)) 200L else res$status
    headers <- if (is.null(res$headers)) list() else res$headers
    close <- .hyWantsClose(req)
    .hyWrite(state, hyResponseBytes(status, headers, res$body, !close, req$method == "HEAD"))
    if (close) {
      state$open <- FALSE
      return(invisible())
    }
  }
}

# A server socket on host:port alone. Base R's serverSocket binds every
# address of its port, so for any other host the installation's listen-pin
# library opens a listener on host and puts it under the descriptor of a
# placeholder serverSocket, which R then serves as its own.
hyListen <- function(host, port, halyardDir) {
  port <- as.integer(port)
  if (host %in% c("", "0.0.0.0")) return(serverSocket(port))
  refuse <- function(why) stop(sprintf("cannot listen on %s:%d: %s", host, port, why), call. = FALSE)
  pin <- file.path(halyardDir, "ext", "listen-pin.so")
  if (!file.exists(pin)) refuse(sprintf("%s is missing", pin))
  dyn.load(pin)
  pinned <- .C("hyPinListen", as.character(host), port, fd = integer(1), error = "", PACKAGE = "listen-pin")
  if (nzchar(pinned$error)) refuse(pinned$error)
  server <- serverSocket(0L)
  adopted <- .C("hyPinAdopt", pinned$fd, error = "", PACKAGE = "listen-pin")
  if (nzchar(adopted$error)) {
    close(server)
    refuse(adopted$error)
  }
  server
}

# Serves until the process ends. opts: host, port, halyardDir (the
# installation, for the listen-pin library), secretHeader, secret, http
# (function(req) list(status, headers, body)), websocket (NULL or
# function(message) reply or NULL) and traceFlush.
hyServe <- function(opts) {
  server <- hyListen(opts$host, opts$port, opts$halyardDir)
  cat(sprintf("Listening on http://%s:%d\n", opts$host, as.integer(opts$port)))
  flush(stdout())
  conns <- list()
  repeat {
    socks <- c(list(server), lapply(conns, function(s) s$con))
    ready <- tryCatch(socketSelect(socks, timeout = 5), error = function(e) rep(FALSE, length(socks)))
    if (ready[1]) {
      con <- tryCatch(socketAccept(server, blocking = FALSE, open = "r+b"), error = function(e) NULL)
      if (!is.null(con)) conns[[length(conns) + 1]] <- .hyNewConn(con)
    }
    for (i in which(ready[-1])) {
      state <- conns[[i]]
      bytes <- tryCatch(readBin(state$con, "raw", 65536), error = function(e) NULL)
      # Readable with nothing to read: the peer has gone.
      if (length(bytes) == 0) {
        state$open <- FALSE
        next
      }
      state$chunks[[length(state$chunks) + 1]] <- bytes
      state$pending <- state$pending + length(bytes)
      if (length(state$buf) + state$pending < state$need) next
      state$buf <- c(state$buf, unlist(state$chunks))
      state$chunks <- list()
      state$pending <- 0
      state$need <- 0
      # Input no parser foresaw closes its connection, never the server.
      tryCatch(if (state$ws) .hyServeWebsocket(state, opts) else .hyServeHTTP(state, opts), error = function(e) {
        cat(sprintf("Closing a connection on unreadable input: %s\n", conditionMessage(e)), file = stderr())
        if (!state$ws) .hyWrite(state, hyResponseBytes(400L, list(), "", FALSE))
        state$open <- FALSE
      })
    }
    gone <- vapply(conns, function(s) !s$open, TRUE)
    for (s in conns[gone]) try(close(s$con), silent = TRUE)
    conns <- conns[!gone]
  }
}

# The standard input's one DCF paragraph as a function of a field name
# ("" when absent).
hyReadInput <- function() {
  input <- file("stdin")
  settings <- read.dcf(input, all = TRUE)
  close(input)
  function(name) {
    if (!(name %in% colnames(settings))) return("")
    value <- settings[1, name]
    if (is.na(value)) "" else as.character(value)
  }
}

# The bundle's restored packages first: they are linked under
# stowaway/lib/<platform>/<R version>.
hyUseBundleLibrary <- function() {
  lib <- file.path("stowaway", "lib", R.version$platform, as.character(getRversion()))
  if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
}

# metadata.entrypoint of manifest.json, else fallback; refuses a path that
# leaves the bundle directory.
hyEntrypoint <- function(fallback) {
  entry <- ""
  if (file.exists("manifest.json")) {
    text <- paste(readLines("manifest.json", warn = FALSE, encoding = "UTF-8"), collapse = "\n")
    m <- regmatches(text, regexec("\"entrypoint\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"", text, perl = TRUE))[[1]]
    if (length(m) == 2) entry <- m[2]
  }
  if (!nzchar(entry) || !grepl("\\.[Rr]$", entry)) entry <- fallback
  parts <- strsplit(entry, "/", fixed = TRUE)[[1]]
  if (startsWith(entry, "/") || any(parts == "..")) stop(sprintf("entry point %s is outside the bundle", entry))
  if (!file.exists(entry)) stop(sprintf("entry point %s not found", entry))
  entry
}

# Sources the entry point in an environment of its own and returns the
# object it names.
hyLoadEntry <- function(fallback, name) {
  entry <- hyEntrypoint(fallback)
  env <- new.env(parent = globalenv())
  sys.source(entry, envir = env, keep.source = FALSE)
  if (!exists(name, envir = env, inherits = FALSE)) stop(sprintf("%s does not define %s", entry, name))
  get(name, envir = env, inherits = FALSE)
}
