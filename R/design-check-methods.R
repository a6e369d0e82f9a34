#' @rdname design_check
#' @param digits number of significant digits to print.
#' @param n_variables the largest number of variables printed: those with a
#'   non-zero true coefficient first, then the most often selected.
#' @export
print.design_check <- function(x, digits = 3, n_variables = 10, ...) {
  # A gaussian check simulates at a noise level; the other families' responses
  # have none of their own.
  law <- if (!is.na(x$noise_sd)) sprintf("noise sd %s", format(x$noise_sd, digits = digits)) else
    sprintf("%s responses", x$family)
  cat(sprintf("Design check: %d simulated responses per run, %s, %s%% intervals\n",
              x$nsim, law, format(100 * x$level)))
  failed <- x$errors[!is.na(x$errors)]
  if (length(failed)) {
    cat(sprintf("  %d refit(s) failed and are left out, the first with: %s\n", length(failed), failed[1]))
  }
  s <- x$summary
  fmt <- function(v) ifelse(is.na(v), "-", formatC(v, digits = digits, format = "fg"))
  out <- data.frame(
    run = s$run, targets = s$targets,
    coverage = sprintf("%s (%s)", fmt(s$coverage), fmt(s$coverage_se)),
    naive = sprintf("%s (%s)", fmt(s$naive_coverage), fmt(s$naive_coverage_se)),
    width = fmt(s$width), naive_width = fmt(s$naive_width),
    nulls = s$null_targets,
    rejected = fmt(s$null_rejections), naive_rejected = fmt(s$naive_null_rejections),
    ks_pvalue = fmt(s$ks_pvalue),
    stringsAsFactors = FALSE
  )
  cat("\nCoverage of the targets (Monte Carlo s.e.) and null p-values below ",
      format(1 - x$level), ":\n", sep = "")
  print(out, row.names = FALSE, right = TRUE)
  if (any(!is.na(x$pvalue_quantiles))) {
    cat("\nQuantiles of the null selective p-values (uniform: equal to the level):\n")
    print(round(x$pvalue_quantiles, digits))
  }
  v <- x$variables
  order <- order(v$beta == 0, -v$selected)
  shown <- utils::head(order[v$beta[order] != 0 | v$selected[order] > 0], n_variables)
  if (length(shown)) {
    cat("\nPer variable, truth run (selected: fraction of replications; power: selected with p < ",
        format(1 - x$level), "):\n", sep = "")
    tab <- v[shown, c("variable", "beta", "selected", "power", "naive_power", "coverage", "width")]
    tab[-1] <- lapply(tab[-1], function(col) signif(col, digits))
    print(tab, row.names = FALSE)
    hidden <- sum(v$beta != 0 | v$selected > 0) - length(shown)
    if (hidden > 0) cat(sprintf("  ... and %d more variables (see $variables)\n", hidden))
  }
  invisible(x)
}

#' @rdname design_check
#' @param main optional titles of the three panels.
#' @export
plot.design_check <- function(x, main = NULL, ...) {
  if (is.null(main)) main <- c("Null selective p-values", "Per variable (truth run)", "Coverage")
  old <- graphics::par(mfrow = c(1, 3))
  on.exit(graphics::par(old))
  # Uniform quantile plot of the null p-values of each run.
  rows <- x$replications
  runs <- x$summary$run
  colours <- c("black", "grey50")[seq_along(runs)]
  graphics::plot(c(0, 1), c(0, 1), type = "n", xlab = "uniform quantile", ylab = "p-value",
                 main = main[1], ...)
  graphics::abline(0, 1, lty = 2, col = "grey70")
  for (i in seq_along(runs)) {
    p <- sort(rows$pvalue[rows$null & rows$run == runs[i]])
    if (length(p)) graphics::points(stats::ppoints(length(p)), p, pch = 20, cex = 0.6, col = colours[i])
  }
  graphics::legend("topleft", legend = runs, col = colours, pch = 20, bty = "n")
  # Selection frequency and power of the variables that matter.
  v <- x$variables
  keep <- utils::head(order(v$beta == 0, -v$selected), 20)
  keep <- keep[v$beta[keep] != 0 | v$selected[keep] > 0]
  if (length(keep)) {
    graphics::barplot(rbind(v$selected[keep], v$power[keep]), beside = TRUE, names.arg = v$variable[keep],
                      las = 2, ylim = c(0, 1), col = c("grey80", "grey30"), main = main[2],
                      legend.text = c("selected", "power"), args.legend = list(bty = "n"))
  } else {
    graphics::plot.new()
    graphics::title(main[2])
  }
  # Coverage of each run, selective and naive, with two Monte Carlo s.e.
  s <- x$summary
  cover <- rbind(s$coverage, s$naive_coverage)
  se <- rbind(s$coverage_se, s$naive_coverage_se)
  centres <- graphics::barplot(cover, beside = TRUE, names.arg = s$run, ylim = c(0, 1),
                               col = c("grey30", "grey80"), main = main[3],
                               legend.text = c("selective", "naive"),
                               args.legend = list(x = "bottomright", bty = "n"))
  ok <- !is.na(cover) & !is.na(se) & se > 0
  graphics::arrows(centres[ok], (cover - 2 * se)[ok], centres[ok], pmin(1, cover + 2 * se)[ok],
                   angle = 90, code = 3, length = 0.03)
  graphics::abline(h = x$level, lty = 2)
  invisible(x)
}
