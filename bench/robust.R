# Benchmark of the robust variances: the time of a whole fit with
# vcov = "sandwich", with cluster = and with cluster = , vcov = "HC3" (the
# leverage-corrected CR3; not for Cox), each divided by the time of the same
# fit with the model's variance (same data, same seed, so the same
# selection), in one process, for every family. The median of `reps` timings
# of each, interleaved. Target: ratios at most 1.3.
#
# Run after installing the package: Rscript bench/robust.R [reps]
library(dorvemat)

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 7L

elapsed <- function(f) unname(system.time(f())["elapsed"])

setting <- function(family, n, p) {
  set.seed(1)
  x <- matrix(stats::rnorm(n * p), n, p)
  eta <- drop(x[, 1:5] %*% c(0.5, -0.4, 0.4, 0.3, -0.3))
  y <- switch(family,
    gaussian = eta + stats::rnorm(n) * (0.5 + abs(x[, 1])),
    binomial = stats::rbinom(n, 1, stats::plogis(eta)),
    poisson = stats::rnbinom(n, size = 1.5, mu = exp(eta / 2)),
    cox = survival::Surv(stats::rexp(n, exp(eta)), stats::rbinom(n, 1, 0.8)))
  list(x = x, y = y, cluster = rep(seq_len(n / 10), each = 10))
}

rows <- list()
for (case in list(list("gaussian", 2000, 500), list("binomial", 2000, 200), list("poisson", 2000, 200),
                  list("cox", 2000, 200))) {
  family <- case[[1]]
  d <- setting(family, case[[2]], case[[3]])
  fit <- function(...) {
    function() selective_lasso(d$x, d$y, family = family, seed = 1, progress = FALSE, ...)
  }
  runs <- list(model = fit(), sandwich = fit(vcov = "sandwich"), cluster = fit(cluster = d$cluster))
  if (family != "cox") runs$cr3 <- fit(vcov = "HC3", cluster = d$cluster)
  invisible(lapply(runs, function(f) f()))
  times <- t(replicate(reps, vapply(runs, elapsed, numeric(1))))
  med <- apply(times, 2, stats::median)
  selected <- length(runs$model()$selected)
  rows[[family]] <- data.frame(family = family, n = case[[2]], p = case[[3]], selected = selected,
                               model_s = round(med[["model"]], 3),
                               sandwich_ratio = round(med[["sandwich"]] / med[["model"]], 2),
                               cluster_ratio = round(med[["cluster"]] / med[["model"]], 2),
                               cr3_ratio = if (family == "cox") NA else round(med[["cr3"]] / med[["model"]], 2))
}
print(do.call(rbind, rows), row.names = FALSE)
