# One product with a Gram operator Xᵀ·diag(w)·X costs two passes over X plus
# O(n + p). This prints, for each size, the time of one multiply from R, the
# time of reading X twice in the same process (the memory-bandwidth floor of a
# two-pass product), base R's crossprod(X, w * (X %*% v)), and the ratios.
#
#   Rscript bench/operators.R
suppressPackageStartupMessages(library(dorvemat))

Rcpp::cppFunction("
double read_twice(const Rcpp::NumericMatrix& X) {
    // Two full passes over X with four independent sums, so the loop is
    // bounded by memory traffic, not by one floating-point dependency chain.
    const double* x = X.begin();
    const R_xlen_t n = X.size();
    double total = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        R_xlen_t i = 0;
        for (; i + 3 < n; i += 4) { s0 += x[i]; s1 += x[i + 1]; s2 += x[i + 2]; s3 += x[i + 3]; }
        for (; i < n; ++i) s0 += x[i];
        total += s0 + s1 + s2 + s3;
    }
    return total;
}", rebuild = FALSE, verbose = FALSE)

# Median over `reps` batches of `inner` calls, per call: the clock ticks in
# milliseconds, so small sizes are timed in batches.
median_time <- function(f, reps, inner) {
  f()
  batch <- function() system.time(for (k in seq_len(inner)) f())[["elapsed"]]
  median(vapply(seq_len(reps), function(i) batch(), numeric(1))) / inner
}

sizes <- list(c(2000, 200), c(20000, 1000))
cat(sprintf("%-12s %12s %12s %12s %10s %10s\n", "n x p", "multiply", "read X x2", "base R",
            "mult/read", "mult/base"))
for (size in sizes) {
  n <- size[1]
  p <- size[2]
  set.seed(1)
  X <- matrix(rnorm(n * p), n, p)
  w <- runif(n)
  v <- rnorm(p)
  G <- new(LinearOp, X, w)
  inner <- max(1, round(2e7 / (n * p)))
  t_op <- median_time(function() G$multiply(v), 11, inner)
  t_read <- median_time(function() read_twice(X), 11, inner)
  t_base <- median_time(function() crossprod(X, w * (X %*% v)), 11, inner)
  cat(sprintf("%-12s %10.3fms %10.3fms %10.3fms %10.2f %10.2f\n", paste(n, "x", p),
              1e3 * t_op, 1e3 * t_read, 1e3 * t_base, t_op / t_read, t_op / t_base))
}
