# A literate document renders with this R installation.
cat(R.version.string, "\n")
