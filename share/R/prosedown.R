# A literate document renderer in base R: front matter (title, params),
# "```{r}" code chunks evaluated in order in one environment (echo, eval,
# include), inline "`r expr`" and plots through the cairo png device. The
# markdown it writes is made one self-contained HTML file by pandoc. Sourced
# by the render scripts; defines functions only.

prosedownFrontMatter <- function(lines) {
  meta <- list(title = "", params = list())
  if (length(lines) < 2 || trimws(lines[1]) != "---") return(list(meta = meta, body = lines))
  end <- which(trimws(lines[-1]) %in% c("---", "..."))
  if (length(end) == 0) return(list(meta = meta, body = lines))
  end <- end[1] + 1
  header <- lines[2:(end - 1)]
  inParams <- FALSE
  for (line in header) {
    if (!nzchar(trimws(line))) next
    indented <- grepl("^[[:space:]]", line)
    key <- sub("^[[:space:]]*([^:]+):.*$", "\\1", line)
    value <- trimws(sub("^[^:]*:", "", line))
    if (!indented) {
      inParams <- key == "params"
      if (key == "title") meta$title <- prosedownScalar(value)
    } else if (inParams) {
      meta$params[[trimws(key)]] <- prosedownScalar(value)
    }
  }
  list(meta = meta, body = if (end < length(lines)) lines[(end + 1):length(lines)] else character())
}

# A YAML scalar: quoted text, a logical, a number or plain text.
prosedownScalar <- function(value) {
  if (grepl("^\".*\"$", value) || grepl("^'.*'$", value)) return(substr(value, 2, nchar(value) - 1))
  if (value %in% c("true", "TRUE", "yes")) return(TRUE)
  if (value %in% c("false", "FALSE", "no")) return(FALSE)
  number <- suppressWarnings(as.numeric(value))
  if (!is.na(number)) return(number)
  value
}

# JSON text as R values: objects as named lists, arrays as lists, null as
# NULL. Base R has no JSON reader, and the render scripts take no package.
prosedownParseJSON <- function(text) {
  chars <- strsplit(text, "", fixed = TRUE)[[1]]
  n <- length(chars)
  pos <- 1
  fail <- function(what) stop(sprintf("invalid JSON: %s at character %d", what, pos), call. = FALSE)
  skip <- function() {
    while (pos <= n && chars[pos] %in% c(" ", "\t", "\n", "\r")) pos <<- pos + 1
  }
  expect <- function(ch) {
    skip()
    if (pos > n || chars[pos] != ch) fail(sprintf("'%s' expected", ch))
    pos <<- pos + 1
  }
  literal <- function(word, value) {
    end <- pos + nchar(word) - 1
    if (end > n || paste(chars[pos:end], collapse = "") != word) fail("unknown literal")
    pos <<- end + 1
    value
  }
  string <- function() {
    expect("\"")
    out <- character()
    repeat {
      if (pos > n) fail("unterminated string")
      ch <- chars[pos]
      pos <<- pos + 1
      if (ch == "\"") break
      if (ch != "\\") {
        out <- c(out, ch)
        next
      }
      if (pos > n) fail("unterminated string")
      esc <- chars[pos]
      pos <<- pos + 1
      if (esc == "u") {
        if (pos + 3 > n) fail("short \\u escape")
        code <- strtoi(paste(chars[pos:(pos + 3)], collapse = ""), 16L)
        if (is.na(code)) fail("bad \\u escape")
        pos <<- pos + 4
        out <- c(out, intToUtf8(code))
      } else {
        mapped <- c("\"" = "\"", "\\" = "\\", "/" = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t")[esc]
        if (is.na(mapped)) fail("bad escape")
        out <- c(out, mapped)
      }
    }
    paste(out, collapse = "")
  }
  # The members of an object or the elements of an array, up to close: one
  # adds the next to the list it is given.
  sequence <- function(close, one) {
    pos <<- pos + 1
    out <- list()
    skip()
    if (pos <= n && chars[pos] == close) {
      pos <<- pos + 1
      return(out)
    }
    repeat {
      out <- one(out)
      skip()
      if (pos <= n && chars[pos] == ",") {
        pos <<- pos + 1
        next
      }
      expect(close)
      return(out)
    }
  }
  value <- function() {
    skip()
    if (pos > n) fail("value expected")
    ch <- chars[pos]
    # A NULL element or member would vanish: list(v) keeps it.
    if (ch == "{") {
      return(sequence("}", function(out) {
        key <- string()
        expect(":")
        out[key] <- list(value())
        out
      }))
    }
    if (ch == "[") return(sequence("]", function(out) {
      out[length(out) + 1] <- list(value())
      out
    }))
    if (ch == "\"") return(string())
    if (ch == "t") return(literal("true", TRUE))
    if (ch == "f") return(literal("false", FALSE))
    if (ch == "n") return(literal("null", NULL))
    start <- pos
    while (pos <= n && chars[pos] %in% c(0:9, "-", "+", ".", "e", "E")) pos <<- pos + 1
    number <- suppressWarnings(as.numeric(paste(chars[start:max(start, pos - 1)], collapse = "")))
    if (pos == start || is.na(number)) fail("value expected")
    number
  }
  out <- value()
  skip()
  if (pos <= n) fail("text after the value")
  out
}

# The values of a parameter-set file ({"items": [{"identifier", "type",
# "value"}]}, as the parameters endpoint and the configuration page write
# it) by identifier; an array value becomes a vector.
prosedownReadParamsJSON <- function(path) {
  set <- prosedownParseJSON(paste(readLines(path, warn = FALSE, encoding = "UTF-8"), collapse = "\n"))
  if (!is.list(set) || !("items" %in% names(set))) stop(sprintf("%s holds no parameter set", path), call. = FALSE)
  out <- list()
  for (item in set$items) {
    if (!is.character(item$identifier) || is.null(item$value)) next
    out[[item$identifier]] <- if (is.list(item$value)) unlist(item$value) else item$value
  }
  out
}

# Values by name as a parameter set; R's logicals, numbers and text are
# its boolean, number and string entries.
prosedownParamsJSON <- function(values) {
  if (length(values) == 0) return("{\"items\":null}")
  items <- lapply(names(values), function(name) {
    v <- values[[name]]
    type <- if (is.logical(v)) "boolean" else if (is.numeric(v)) "number" else "string"
    if (length(v) != 1) {
      type <- paste0(type, "_array")
      v <- as.list(v)
    }
    list(identifier = name, type = type, value = v)
  })
  paste0("{\"items\":", prosedownJSON(items), "}")
}

# "{r name, echo=FALSE, eval=TRUE}" as a list of options.
prosedownChunkOptions <- function(header) {
  opts <- list(echo = TRUE, eval = TRUE, include = TRUE)
  inner <- sub("^```\\{r[ ,]*", "", sub("\\}[[:space:]]*$", "", header))
  for (part in trimws(strsplit(inner, ",", fixed = TRUE)[[1]])) {
    if (!grepl("=", part, fixed = TRUE)) next
    key <- trimws(sub("=.*$", "", part))
    value <- trimws(sub("^[^=]*=", "", part))
    opts[[key]] <- isTRUE(as.logical(value))
  }
  opts
}

prosedownImage <- function(path) {
  bytes <- readBin(path, "raw", file.info(path)$size)
  # Base R has no base64 encoder; this one keeps the image inside the page.
  alphabet <- strsplit("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", "")[[1]]
  n <- length(bytes)
  pad <- (3 - n %% 3) %% 3
  ints <- c(as.integer(bytes), rep(0L, pad))
  groups <- matrix(ints, nrow = 3)
  v <- groups[1, ] * 65536 + groups[2, ] * 256 + groups[3, ]
  chars <- rbind(alphabet[v %/% 262144 + 1], alphabet[(v %/% 4096) %% 64 + 1],
                 alphabet[(v %/% 64) %% 64 + 1], alphabet[v %% 64 + 1])
  out <- paste(chars, collapse = "")
  if (pad > 0) out <- paste0(substr(out, 1, nchar(out) - pad), strrep("=", pad))
  sprintf("![](data:image/png;base64,%s)", out)
}

# Evaluates one chunk in env: the echoed code, its printed output and the
# plots it drew, as markdown lines.
prosedownChunk <- function(code, opts, env, plotDir, index) {
  out <- character()
  if (opts$echo && opts$include) out <- c(out, "```r", code, "```", "")
  if (!opts$eval) return(out)
  plotFile <- file.path(plotDir, sprintf("chunk-%d-%%03d.png", index))
  grDevices::png(plotFile, type = "cairo", width = 7, height = 5, units = "in", res = 96)
  device <- grDevices::dev.cur()
  exprs <- parse(text = code, keep.source = FALSE)
  printed <- utils::capture.output({
    for (e in exprs) {
      result <- withVisible(eval(e, env))
      if (result$visible) print(result$value)
    }
  })
  grDevices::dev.off(device)
  if (!opts$include) return(out)
  if (length(printed) > 0) out <- c(out, "```", paste("##", printed), "```", "")
  for (png in sort(Sys.glob(file.path(plotDir, sprintf("chunk-%d-*.png", index))))) {
    if (file.info(png)$size > 0) out <- c(out, prosedownImage(png), "")
  }
  out
}

prosedownInline <- function(line, env) {
  repeat {
    m <- regexpr("`r [^`]+`", line)
    if (m < 0) return(line)
    expr <- substr(line, m + 3, m + attr(m, "match.length") - 2)
    value <- paste(format(eval(parse(text = expr), env)), collapse = ", ")
    line <- paste0(substr(line, 1, m - 1), value, substr(line, m + attr(m, "match.length"), nchar(line)))
  }
}

# Renders document into markdown at mdPath; params override the front
# matter's defaults. Returns the document's title.
prosedownMarkdown <- function(document, mdPath, params, plotDir) {
  parsed <- prosedownFrontMatter(readLines(document, warn = FALSE))
  values <- parsed$meta$params
  for (name in names(params)) values[[name]] <- params[[name]]
  env <- new.env(parent = globalenv())
  assign("params", values, envir = env)
  body <- parsed$body
  out <- character()
  i <- 1
  chunk <- 0
  while (i <= length(body)) {
    line <- body[i]
    if (grepl("^```\\{r", line)) {
      end <- i + 1
      while (end <= length(body) && !grepl("^```[[:space:]]*$", body[end])) end <- end + 1
      code <- if (end > i + 1) body[(i + 1):(end - 1)] else character()
      chunk <- chunk + 1
      out <- c(out, prosedownChunk(code, prosedownChunkOptions(line), env, plotDir, chunk))
      i <- end + 1
      next
    }
    out <- c(out, prosedownInline(line, env))
    i <- i + 1
  }
  writeLines(out, mdPath)
  parsed$meta$title
}

# The pandoc program: the configured directory's when it has one, else the
# one on the path.
prosedownPandoc <- function(dirs) {
  for (dir in dirs) {
    if (nzchar(dir) && file.exists(file.path(dir, "pandoc"))) return(file.path(dir, "pandoc"))
  }
  found <- Sys.which("pandoc")
  if (!nzchar(found)) stop("pandoc is not installed")
  found
}

prosedownHTML <- function(pandoc, mdPath, htmlPath, title) {
  args <- c("--from", "markdown", "--to", "html5", "--standalone", "--self-contained",
            "--metadata", shQuote(paste0("pagetitle=", if (nzchar(title)) title else "Report")),
            "--output", shQuote(htmlPath), shQuote(mdPath))
  if (nzchar(title)) args <- c(args, "--metadata", shQuote(paste0("title=", title)))
  status <- system2(pandoc, args)
  if (status != 0) stop(sprintf("pandoc failed with status %d", status))
}

# What a document asks of its rendering's mails: a chunk calls
# output_metadata$set(name = value, ...) and the render script writes the
# values as the output's ".output_metadata.json".
prosedownNewOutputMetadata <- function() {
  values <- list()
  list(
    set = function(...) {
      values <<- utils::modifyList(values, list(...))
      invisible(NULL)
    },
    get = function() values
  )
}

prosedownJSONString <- function(s) {
  s <- gsub("\\", "\\\\", s, fixed = TRUE)
  s <- gsub("\"", "\\\"", s, fixed = TRUE)
  s <- gsub("\n", "\\n", s, fixed = TRUE)
  s <- gsub("\r", "\\r", s, fixed = TRUE)
  s <- gsub("\t", "\\t", s, fixed = TRUE)
  paste0("\"", gsub("[[:cntrl:]]", "", s), "\"")
}

# Named lists become objects, other lists and vectors longer than one
# arrays, NULL and NA null.
prosedownJSON <- function(x) {
  if (is.null(x)) return("null")
  if (is.list(x)) {
    items <- vapply(x, prosedownJSON, character(1))
    if (length(x) > 0 && !is.null(names(x)) && all(nzchar(names(x)))) {
      return(paste0("{", paste0(prosedownJSONString(names(x)), ":", items, collapse = ","), "}"))
    }
    return(paste0("[", paste(items, collapse = ","), "]"))
  }
  scalar <- function(v) {
    if (is.na(v)) return("null")
    if (is.logical(v)) return(if (v) "true" else "false")
    if (is.numeric(v)) return(format(v, scientific = FALSE, digits = 15))
    prosedownJSONString(as.character(v))
  }
  if (length(x) == 1) return(scalar(x))
  paste0("[", paste(vapply(as.list(x), scalar, character(1)), collapse = ","), "]")
}

# Exits 14 when this R is not the version the server chose and 13 when a
# managed bundle's restored library is missing (the server restores it and
# tries again); otherwise that library comes first.
prosedownCheckRuntime <- function(setting) {
  installed <- as.character(getRversion())
  if (installed != setting("InstalledRVersion")) {
    cat(sprintf("R version %s was expected but this R is version %s.\n", setting("InstalledRVersion"), installed))
    quit(save = "no", status = 14)
  }
  if (setting("RPackageManager") != "none" && file.exists(file.path("stowaway", "stowaway.lock"))) {
    library <- file.path("stowaway", "lib", R.version$platform, installed)
    if (!dir.exists(library)) {
      cat(sprintf("The R library %s of this content is missing.\n", library))
      quit(save = "no", status = 13)
    }
    .libPaths(c(normalizePath(library), .libPaths()))
  }
}

# Renders document into outputDir as one self-contained HTML page named
# after it and returns that name. The document's own errors go to standard
# output, where the server's log parser explains them, and exit 1.
prosedownRender <- function(document, outputDir, params, pandocDirs) {
  cat(sprintf("processing file: %s\n", document))
  base <- sub("\\.[^.]*$", "", basename(document))
  work <- tempfile("prosedown")
  dir.create(work)
  md <- file.path(work, paste0(base, ".md"))
  title <- tryCatch(prosedownMarkdown(document, md, params, work), error = function(e) {
    call <- conditionCall(e)
    if (is.null(call)) {
      cat(sprintf("Error: %s\n", conditionMessage(e)))
    } else {
      cat(sprintf("Error in %s : %s\n", paste(deparse(call), collapse = " "), conditionMessage(e)))
    }
    quit(save = "no", status = 1)
  })
  html <- paste0(base, ".html")
  prosedownHTML(prosedownPandoc(pandocDirs), md, file.path(outputDir, html), title)
  unlink(work, recursive = TRUE)
  html
}
