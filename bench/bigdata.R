# Designs larger than memory: a fit on a file-backed matrix read in place.
#
#   Rscript bench/bigdata.R equality [n p]    # default 5000 x 20000
#   Rscript bench/bigdata.R doubles  [n p]    # default 100000 x 20000 (16 GB)
#   Rscript bench/bigdata.R code256  [n p]    # default 200000 x 50000 (10 GB)
#
# equality: the same Gaussian design in memory and in a bigstatsr FBM; the
# largest difference between the two fits' tables, relative to each column's
# largest entry.
#
# doubles, code256: a file of n x p doubles (an FBM) or of genotype bytes (an
# FBM.code256 with codes 0, 1, 2) is written column block by column block,
# then, in this process, the whole selective_lasso() call runs on it. Two
# figures: the peak of the process's anonymous memory (RssAnon, sampled every
# 0.2 s from /proc) beyond its value at the start of the session, and the
# call's time as a number of passes over the file, the call's time divided by
# the time of one streaming pass Xᵀv (DesignCpp$multiply_transpose) over the
# same file in the same run. The pass is timed before the call (from disk
# unless the file is still in the page cache) and after it.
#
# The files go to $DORVEMAT_BIGDATA_DIR (default /work/bigdata-tmp) and are
# removed at the end. sigma is given (the truth, 1): with n ≥ 2(p + 1) the
# fit would otherwise estimate it from the full least-squares residuals, by
# conjugate gradients at one pass a step. With DORVEMAT_BIGDATA_SIGMA=
# estimated in the environment it is estimated, to show that cost.
suppressPackageStartupMessages({
  library(dorvemat)
  library(bigstatsr)
})

rss_anon_mb <- function(pid = Sys.getpid()) {
  line <- grep("^RssAnon:", readLines(sprintf("/proc/%d/status", pid)), value = TRUE)
  as.numeric(sub("^RssAnon:\\s*([0-9]+) kB$", "\\1", line)) / 1024
}

# A shell loop that records RssAnon of this process every 0.2 s until it is
# stopped (by its pid) or this process ends.
start_sampler <- function(out) {
  script <- sprintf("while kill -0 %d 2>/dev/null; do grep '^RssAnon' /proc/%d/status; sleep 0.2; done > %s",
                    Sys.getpid(), Sys.getpid(), out)
  pid_file <- tempfile()
  system(sprintf("bash -c \"%s\" & echo $! > %s", script, pid_file))
  as.integer(readLines(pid_file))
}

peak_sampled_mb <- function(out) {
  lines <- readLines(out)
  max(as.numeric(sub("^RssAnon:\\s*([0-9]+) kB$", "\\1", lines))) / 1024
}

args <- commandArgs(TRUE)
what <- if (length(args)) args[1] else "equality"
size <- switch(what, equality = c(5000, 20000), doubles = c(1e5, 2e4), code256 = c(2e5, 5e4))
if (length(args) >= 3) size <- as.numeric(args[2:3])
n <- size[1]
p <- size[2]
dir <- Sys.getenv("DORVEMAT_BIGDATA_DIR", "/work/bigdata-tmp")
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
start_anon <- rss_anon_mb()
beta <- c(1, -0.8, 0.6, -0.5, 0.4, rep(0, p - 5))

if (what == "equality") {
  set.seed(1)
  x <- matrix(rnorm(n * p), n, p)
  y <- drop(x[, 1:5] %*% beta[1:5]) + rnorm(n)
  fbm <- as_FBM(x, backingfile = file.path(dir, "equality"))
  time_memory <- system.time(in_memory <- selective_lasso(x, y, seed = 1, progress = FALSE))[["elapsed"]]
  time_file <- system.time(from_file <- selective_lasso(fbm, y, seed = 1, progress = FALSE))[["elapsed"]]
  numeric_cols <- vapply(in_memory$table, is.numeric, logical(1))
  a <- as.matrix(in_memory$table[numeric_cols])
  b <- as.matrix(from_file$table[numeric_cols])
  scale <- pmax(apply(abs(a), 2, max, na.rm = TRUE), 1e-300)
  cat(sprintf("n = %d, p = %d: %d rows in the table; largest difference relative to the column's size %.2e\n",
              n, p, nrow(a), max(abs(a - b) / rep(scale, each = nrow(a)), na.rm = TRUE)))
  cat(sprintf("same variables and types: %s; time in memory %.1f s, from the file %.1f s\n",
              identical(in_memory$table[!numeric_cols], from_file$table[!numeric_cols]), time_memory, time_file))
  unlink(fbm$backingfile)
  quit(save = "no")
}

# The file, written a block of columns at a time with writeBin (its linear
# predictor accumulated on the way) in a child process, so that the memory
# of writing it is not this session's; then described to bigstatsr. Doubles
# are fresh normal draws. Genotypes (0, 1, 2 with allele frequency 0.3) are
# too many to draw one by one in reasonable time: each column is one of
# 1,000 drawn columns turned by a random number of rows, so that no two
# columns of the file are alike.
write_file <- function(path, what, n, p, beta) {
  set.seed(1)
  block <- max(1L, floor(2e8 / n))
  con <- file(path, "wb")
  on.exit(close(con))
  eta <- numeric(n)
  if (what == "code256") pool <- matrix(as.raw(rbinom(n * 1000, 2, 0.3)), n)
  turned <- function(j) {
    shift <- sample.int(n - 1L, 1L)
    pool[c((shift + 1L):n, seq_len(shift)), sample.int(1000L, 1L)]
  }
  for (first in seq(1, p, by = block)) {
    cols <- first:min(p, first + block - 1)
    if (what == "doubles") {
      values <- matrix(rnorm(n * length(cols)), n)
      writeBin(as.vector(values), con)
    } else {
      values <- vapply(cols, function(j) turned(j), raw(n))
      writeBin(as.vector(values), con)
    }
    signal <- cols[beta[cols] != 0]
    if (length(signal)) {
      s <- values[, signal - first + 1L, drop = FALSE]
      eta <- eta + drop(matrix(as.numeric(s), n) %*% beta[signal])
    }
  }
  eta
}
path <- file.path(dir, paste0(what, ".bk"))
# Removed when the session ends, however it ends.
invisible(reg.finalizer(environment(), function(e) unlink(path), onexit = TRUE))
write_time <- system.time(eta <- callr::r(write_file, list(path, what, n, p, beta)))[["elapsed"]]
gb <- file.size(path) / 1e9
x <- if (what == "doubles") {
  FBM(n, p, backingfile = sub("\\.bk$", "", path), create_bk = FALSE)
} else {
  FBM.code256(n, p, code = c(0, 1, 2, rep(NA, 253)), backingfile = sub("\\.bk$", "", path), create_bk = FALSE)
}
y <- eta + rnorm(n)
cat(sprintf("%s: n = %d, p = %d, a file of %.1f GB written in %.0f s (%.2f GB/s)\n",
            what, n, p, gb, write_time, gb / write_time))

one_pass <- function() {
  design <- new(DesignCpp, dorvemat:::file_matrix(x), rep(0, p), rep(1, p))
  u <- rnorm(n)
  system.time(design$multiply_transpose(u))[["elapsed"]]
}
samples <- tempfile()
sampler <- start_sampler(samples)
pass_before <- one_pass()
sigma <- if (Sys.getenv("DORVEMAT_BIGDATA_SIGMA") == "estimated") NULL else 1
call_time <- system.time(fit <- selective_lasso(x, y, sigma = sigma, seed = 1, progress = FALSE))[["elapsed"]]
pass_after <- one_pass()
tools::pskill(sampler)
peak <- peak_sampled_mb(samples)
cat(sprintf("one pass X'v: %.1f s before the call (%.2f GB/s), %.1f s after (%.2f GB/s)\n",
            pass_before, gb / pass_before, pass_after, gb / pass_after))
cat(sprintf("sigma %s\n", if (is.null(sigma)) "estimated" else "given"))
cat(sprintf("whole call: %.1f s = %.1f passes (against the pass before) or %.1f (after); %d rows in the table\n",
            call_time, call_time / pass_before, call_time / pass_after, nrow(fit$table)))
cat(sprintf("RssAnon at the session's start %.0f MB, peak during the passes and the call %.0f MB: %.0f MB beyond the start\n",
            start_anon, peak, peak - start_anon))
print(fit$table[1:min(8, nrow(fit$table)), c("variable", "estimate", "lower", "upper", "pvalue")])
