# What the simulation studies of glm.R, cox.R and enet.R record of a fit and
# how they summarise it. Each of those scripts reads this file first, from
# the installed package.

# One row per target of a fit: whether the selective and the naive
# intervals cover the target's true value, their widths, whether the
# selective interval is finite, whether the target is null, and its
# selective p-value; `...` adds columns (the same for every row).
target_rows <- function(r, fit, target, ...) {
  tab <- fit$table
  data.frame(rep = r, variable = tab$variable, type = tab$type, target = target,
             covered = tab$lower <= target & target <= tab$upper,
             naive_covered = tab$naive_lower <= target & target <= tab$naive_upper,
             width = tab$upper - tab$lower,
             naive_width = tab$naive_upper - tab$naive_lower,
             finite = is.finite(tab$lower) & is.finite(tab$upper),
             # A noise variable's target is 0 when the selection contains
             # the true support.
             null = abs(target) < 1e-4 * (tab$upper - tab$lower),
             pvalue = tab$pvalue, ...)
}

# The row of a fit that was refused, with the same columns.
refused_row <- function(r, ...) {
  data.frame(rep = r, variable = NA, type = "refused", target = NA, covered = NA, naive_covered = NA,
             width = NA, naive_width = NA, finite = NA, null = NA, pvalue = NA, ...)
}

# The summary of one setting's rows, after the columns `...` that describe
# it. The Monte Carlo standard error of the coverage: `mc_se` as if the
# targets were independent, and `mc_se_fits` from the replications, which
# are (the targets of one fit are dependent, and on a correlated design
# strongly so): the ratio estimator's s.e., sqrt(Σ_r (c_r − ĉ·k_r)²)/Σ k_r
# with c_r the covered and k_r all targets of replication r. The uniformity
# of the null p-values is likewise tested on all of them and on one per
# fit (its first null target), so that the p-values tested are independent.
summarise_targets <- function(res, level, ...) {
  refused <- sum(res$type == "refused")
  res <- res[res$type != "refused", , drop = FALSE]
  k <- nrow(res)
  cover <- mean(res$covered)
  per_fit <- rowsum(cbind(res$covered, 1), res$rep)
  nulls <- res[res$null, , drop = FALSE]
  first_nulls <- nulls[!duplicated(nulls$rep), , drop = FALSE]
  ks <- function(p) if (length(p) >= 5) stats::ks.test(p, "punif")$p.value else NA_real_
  data.frame(
    ...,
    targets = k,
    selective_coverage = cover,
    mc_se = sqrt(level * (1 - level) / k),
    mc_se_fits = sqrt(sum((per_fit[, 1] - cover * per_fit[, 2])^2)) / k,
    naive_coverage = mean(res$naive_covered),
    infinite = sum(!res$finite),
    median_width_ratio = stats::median(res$width / res$naive_width),
    null_targets = nrow(nulls),
    null_pvalue_ks = ks(nulls$pvalue),
    null_pvalue_ks_fits = if (nrow(nulls) >= 5) ks(first_nulls$pvalue) else NA_real_,
    refused_fits = refused
  )
}
