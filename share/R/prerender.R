# Pre-renders the primary document of an interactive literate bundle once,
# in the bundle directory (the working directory), into an HTML page beside
# the document that the application process then serves. The settings
# arrive as one DCF paragraph on standard input.
#
# Exit status: 0 rendered, 1 the document failed, 13 the bundle's restored
# R library is missing, 14 this R is not the version the server chose.

input <- file("stdin")
settings <- read.dcf(input)
close(input)
setting <- function(name) {
  if (!(name %in% colnames(settings))) return("")
  value <- settings[1, name]
  if (is.na(value)) "" else value
}

source(file.path(setting("HalyardDir"), "R", "prosedown.R"))
prosedownCheckRuntime(setting)
# A document may describe its mails; a pre-render sends none.
output_metadata <- prosedownNewOutputMetadata()

document <- setting("XdmFile")
parts <- strsplit(document, "/", fixed = TRUE)[[1]]
if (!nzchar(document) || startsWith(document, "/") || any(parts == "..") || !file.exists(document)) {
  cat(sprintf("Error: the document %s does not exist.\n", document))
  quit(save = "no", status = 1)
}
html <- prosedownRender(document, dirname(document), list(), c(setting("Pandoc211Dir"), setting("Pandoc2Dir")))
cat(sprintf("Output created: %s\n", file.path(dirname(document), html)))
