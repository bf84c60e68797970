# The R installation restores into a fresh library and runs.
cat(R.version.string, "\n")
