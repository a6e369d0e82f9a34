# The selective laws of a few small fits (their intervals, p-values and
# adjusted estimates, the native law_inference() of the infer stage) timed
# under two builds of the package, each installed into its own library, in
# alternation: CPU time per law and the largest relative difference of the
# results. The laws are made once, by the first build.
#
#   Rscript bench/laws.R LIB_A LIB_B [rounds]
args <- commandArgs(TRUE)
if (length(args) < 2) stop("usage: Rscript bench/laws.R LIB_A LIB_B [rounds]")
rounds <- if (length(args) >= 3) as.integer(args[3]) else 3L

laws <- callr::r(function() {
  library(dorvemat)
  set.seed(1)
  n <- 300
  p <- 40
  X <- matrix(rnorm(n * p), n)
  eta <- drop(X[, 1:4] %*% c(0.8, -0.7, 0.6, 0.5))
  fits <- list(
    selective_lasso(X, eta + rnorm(n), seed = 1, progress = FALSE),
    selective_lasso(X, rbinom(n, 1, plogis(eta)), family = "binomial", seed = 1, progress = FALSE),
    selective_lasso(X, rpois(n, exp(eta / 2)), family = "poisson", seed = 2, progress = FALSE),
    selective_lasso(X, 0.3 * eta + rnorm(n), seed = 3, progress = FALSE, screen = list(top_k = 3))
  )
  unlist(lapply(fits, `[[`, "laws"), recursive = FALSE)
}, libpath = c(args[1], .libPaths()))

time_laws <- function(lib) {
  callr::r(function(laws) {
    infer <- get("law_inference", asNamespace("dorvemat"))
    best <- Inf
    for (k in 1:5) {
      start <- sum(proc.time()[1:2])
      for (r in 1:20) out <- infer(laws, 0.9)
      best <- min(best, (sum(proc.time()[1:2]) - start) / 20)
    }
    list(ms = 1000 * best / length(laws), out = out)
  }, list(laws), libpath = c(lib, .libPaths()))
}

cat(length(laws), "laws\n")
for (round in seq_len(rounds)) {
  a <- time_laws(args[1])
  b <- time_laws(args[2])
  differ <- abs(a$out - b$out) / pmax(abs(a$out), abs(b$out))
  differ[a$out == b$out | (is.na(a$out) & is.na(b$out))] <- 0
  cat(sprintf("A %.3f ms a law, B %.3f ms a law (B/A %.2f); largest relative difference %.2g\n",
              a$ms, b$ms, b$ms / a$ms, max(differ)))
}
