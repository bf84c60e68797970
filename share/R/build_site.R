# Renders a literate-document site in place: every .Xdm document of the
# working copy becomes an HTML page beside itself, and the working copy,
# which the server publishes whole, names index.html in its .index. The
# settings arrive as one DCF paragraph on standard input.
#
# Exit status: 0 rendered, 1 a document failed, 13 the bundle's restored R
# library is missing (the server restores it and renders again), 14 this R
# is not the version the server chose.

input <- file("stdin")
settings <- read.dcf(input)
close(input)
setting <- function(name) {
  if (!(name %in% colnames(settings))) return("")
  value <- settings[1, name]
  if (is.na(value)) "" else value
}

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

source(file.path(setting("HalyardDir"), "R", "prosedown.R"))
pandoc <- prosedownPandoc(c(setting("Pandoc211Dir"), setting("Pandoc2Dir")))

# The bundle's restored library and hidden directories hold no pages.
documents <- list.files(".", pattern = "\\.Xdm$", recursive = TRUE)
documents <- documents[!grepl("^(stowaway|python|\\.)|/\\.", documents)]
if (length(documents) == 0) {
  cat("Error: the site has no .Xdm documents.\n")
  quit(save = "no", status = 1)
}

for (document in sort(documents)) {
  cat(sprintf("processing file: %s\n", document))
  work <- tempfile("prosedown")
  dir.create(work)
  base <- sub("\\.[^.]*$", "", document)
  md <- file.path(work, paste0(basename(base), ".md"))
  title <- tryCatch(prosedownMarkdown(document, md, list(), work), error = function(e) {
    call <- conditionCall(e)
    if (is.null(call)) {
      cat(sprintf("Error: %s\n", conditionMessage(e)))
    } else {
      cat(sprintf("Error in %s : %s\n", paste(deparse(call), collapse = " "), conditionMessage(e)))
    }
    quit(save = "no", status = 1)
  })
  prosedownHTML(pandoc, md, paste0(base, ".html"), title)
  unlink(work, recursive = TRUE)
  cat(sprintf("Output created: %s.html\n", base))
}

writeLines("index.html", ".index")
