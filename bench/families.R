# Speed of WeightedGaussianFamily: $pvalue and $interval with one cheap
# weight function, for grids of 100 to 10,000 points. Reports the time per
# call and per grid point, and ratios against a baseline measured in the same
# run: one pass of plain R over the grid (the weight function, the Gaussian
# density and a normalised sum), i.e. the work of a single evaluation of the
# discretised law. A p-value costs one such pass plus the sort of the grid; an
# interval about two bisections of some 30 to 40 passes each. The time per
# grid point should stay flat as the grid grows: every bisection step is
# O(n_grid).
#
# Run after installing the package: Rscript bench/families.R
library(dorvemat)

# Seconds per call of f, repeating until the measurement lasts min_time.
seconds_per_call <- function(f, min_time = 0.1) {
  reps <- 1
  repeat {
    elapsed <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
    if (elapsed >= min_time) return(elapsed / reps)
    reps <- reps * 4
  }
}

weight <- function(t) pnorm(2 * (t - 1))

cases <- list(
  # The roots lie inside the natural bracket (mean of T +- 20 sd of T).
  natural = list(observed = 1.5, sigma = 1),
  # The roots lie far outside it: the bracket is widened first.
  widened = list(observed = 100, sigma = 1)
)

rows <- list()
for (case_name in names(cases)) {
  case <- cases[[case_name]]
  for (n in c(100L, 300L, 1000L, 3000L, 10000L)) {
    fam <- new(WeightedGaussianFamily, case$observed, case$sigma, list(weight), 10, n)
    grid <- seq(case$observed - 10 * case$sigma, case$observed + 10 * case$sigma, length.out = n)
    baseline <- seconds_per_call(function() {
      p <- dnorm(grid, case$observed, case$sigma) * weight(grid)
      sum(p[grid <= case$observed]) / sum(p)
    })
    pvalue <- seconds_per_call(function() fam$pvalue(case$observed, "twosided", NA))
    interval <- seconds_per_call(function() fam$interval(NA, 0.9))
    rows[[length(rows) + 1L]] <- data.frame(
      case = case_name, n_grid = n,
      pvalue_us = 1e6 * pvalue, pvalue_ns_per_point = 1e9 * pvalue / n,
      interval_us = 1e6 * interval, interval_ns_per_point = 1e9 * interval / n,
      pvalue_vs_baseline = pvalue / baseline, interval_vs_baseline = interval / baseline,
      interval_vs_pvalue = interval / pvalue
    )
  }
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
