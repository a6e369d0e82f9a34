# Writes the sample outputs of README.md: every ```r block that is followed
# by a plain ``` block is run (in order, in one session, with the package as
# installed), and the plain block is replaced by what the code prints.
# Run from the root of the tree: Rscript tools/readme.R
lines <- readLines("README.md", encoding = "UTF-8")
fence <- grep("^```", lines)
env <- new.env(parent = globalenv())
out <- character(0)
pos <- 1L
i <- 1L
while (i < length(fence)) {
  open <- fence[i]
  close <- fence[i + 1L]
  is_code <- lines[open] == "```r"
  # The next fenced block, after blank lines only, is the output block.
  next_open <- if (i + 2L <= length(fence)) fence[i + 2L] else NA
  has_output <- is_code && !is.na(next_open) && lines[next_open] == "```" &&
    all(!nzchar(trimws(lines[seq_len(next_open - close - 1L) + close])))
  if (!has_output) {
    i <- i + 2L
    next
  }
  code <- lines[seq_len(close - open - 1L) + open]
  printed <- utils::capture.output(
    source(textConnection(code), local = env, echo = FALSE, print.eval = TRUE)
  )
  out_close <- fence[i + 3L]
  out <- c(out, lines[pos:next_open], printed)
  pos <- out_close
  i <- i + 4L
}
out <- c(out, lines[pos:length(lines)])
writeLines(out, "README.md", useBytes = TRUE)
