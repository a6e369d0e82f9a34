# What the size check of a file-backed design costs: before every read of a
# mapped file the design asks the file system for the file's size (one
# stat() call), so that a file truncated under it is refused instead of
# faulting the process. Time per product Xd·v, Xdᵀ·u and per column read on
# the same matrix mapped from an FBM and in memory, as a ratio measured in
# one run, for a small design (where the call weighs most next to the
# arithmetic) and a larger one. The R call into the module is part of both.
#
#   Rscript bench/mapped.R          (about a minute)
suppressPackageStartupMessages(library(dorvemat))

per_call <- function(f, calls) {
  f()
  best <- Inf
  for (rep in 1:5) best <- min(best, system.time(for (i in seq_len(calls)) f())[["elapsed"]])
  best / calls
}

dir <- tempfile("mapped-bench-")
dir.create(dir)
cat(sprintf("%-22s %-22s %12s %12s %8s\n", "size", "call", "mapped", "memory", "ratio"))
for (size in list(c(100, 10, 20000), c(20000, 200, 200))) {
  n <- size[1]
  p <- size[2]
  set.seed(1)
  x <- matrix(rnorm(n * p), n, p)
  fbm <- bigstatsr::as_FBM(x, backingfile = file.path(dir, sprintf("x%d", n)))
  mapped <- new(DesignCpp, dorvemat:::file_matrix(fbm), rep(0, p), rep(1, p))
  memory <- new(DesignCpp, x, rep(0, p), rep(1, p))
  v <- rnorm(p)
  u <- rnorm(n)
  calls <- list(multiply = function(d) d$multiply(v), multiply_transpose = function(d) d$multiply_transpose(u),
                columns = function(d) d$columns(c(0, p - 1)))
  for (name in names(calls)) {
    a <- per_call(function() calls[[name]](mapped), size[3])
    b <- per_call(function() calls[[name]](memory), size[3])
    cat(sprintf("%-22s %-22s %10.2fus %10.2fus %8.2f\n", sprintf("%d x %d", n, p), name, 1e6 * a, 1e6 * b, a / b))
  }
}
unlink(dir, recursive = TRUE)
