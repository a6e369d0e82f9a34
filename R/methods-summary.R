# summary() of a fit: the selective coefficient table, then the naive one
# apart, and how the two compare.

#' @rdname selective_lasso-methods
#' @export
summary.selective_lasso <- function(object, ...) {
  check_dots("summary", ...)
  table <- object$table
  ratio <- (table$upper - table$lower) / (table$naive_upper - table$naive_lower)
  labels <- ifelse(table$type == "selected", table$variable, paste0(table$variable, " [", table$type, "]"))
  adjusted <- !is.null(table$p_adjusted)
  columns <- c("estimate", "median_unbiased", "lower", "upper", "pvalue", if (adjusted) "p_adjusted")
  coefficients <- matrix(unlist(table[columns], use.names = FALSE), nrow(table), length(columns))
  dimnames(coefficients) <- list(labels, c(
    "Estimate", "Adjusted", paste("Lower", percent_labels(object$level)[1]),
    paste("Upper", percent_labels(object$level)[2]), "Pr(sel)", if (adjusted) "Pr(adj)"))
  # The naive table is summary(lm())'s (summary(glm())'s) on each target's
  # model: the statistic is the one its p-value belongs to.
  df <- table$naive_df
  statistic <- if (all(is.infinite(df))) "z value" else "t value"
  naive <- cbind(table$estimate, table$naive_se, table$estimate / table$naive_se, table$naive_pvalue)
  dimnames(naive) <- list(labels, c("Estimate", "Std. Error", statistic,
                                    if (statistic == "z value") "Pr(>|z|)" else "Pr(>|t|)"))
  p <- if (adjusted) table$p_adjusted else table$pvalue
  structure(list(
    fit = object,
    call = object$call,
    coefficients = coefficients,
    naive = naive,
    naive_df = df,
    excluded = table$variable[excludes_estimate(table)],
    width_ratio = stats::setNames(ratio, table$variable),
    significant = table$variable[p < 1 - object$level],
    naive_significant = table$variable[table$naive_pvalue < 1 - object$level]
  ), class = "summary.selective_lasso")
}

#' @rdname selective_lasso-methods
#' @param signif.stars show significance stars, as \code{printCoefmat}.
#' @export
print.summary.selective_lasso <- function(x, digits = max(3L, getOption("digits") - 3L),
                                          signif.stars = getOption("show.signif.stars"), ...) {
  check_dots("print", ...)
  fit <- x$fit
  cat("Selective inference after the randomized lasso\n")
  fit_header(fit, digits)
  if (!nrow(x$coefficients)) {
    cat("  no variable was selected\n")
    return(invisible(x))
  }
  method <- fit$p.adjust
  adjusted <- "Pr(adj)" %in% colnames(x$coefficients)
  cat(sprintf(paste0("\nCoefficients of the refit on the selected variables, the median-unbiased\n",
                     "estimate adjusted for the selection, selective %s%% intervals and p-values\n",
                     "Pr(sel)%s (valid given the selection):\n"),
              format(100 * fit$level), if (adjusted) sprintf(", %s-adjusted Pr(adj)", method) else ""))
  coefficients <- x$coefficients
  # Stars go with the p-values the significance line reads: the adjusted
  # ones when the fit adjusts.
  stars_of <- ncol(coefficients)
  shown <- formatted_coefficients(coefficients, digits, stars_of, signif.stars)
  rownames(shown) <- paste0(rownames(coefficients), ifelse(excludes_estimate(fit$table), "!", ""))
  print.default(shown, quote = FALSE, right = TRUE)
  if (signif.stars && any(coefficients[, stars_of] < 0.1, na.rm = TRUE)) {
    cat("---\nSignif. codes:  0 \u2018***\u2019 0.001 \u2018**\u2019 0.01 \u2018*\u2019 0.05 \u2018.\u2019 0.1 \u2018 \u2019 1\n")
  }
  excluded_note(fit$table)
  df <- unique(x$naive_df[is.finite(x$naive_df)])
  cat(sprintf("\nNaive, %s on the selected variables (ignores the selection%s%s):\n",
              fit_family(fit)$labels$naive,
              if (length(df) == 1) sprintf("; %s df", format(df)) else "",
              if (!is.null(fit$variance)) paste0("; ", fit$variance$label, " standard errors") else ""))
  stats::printCoefmat(x$naive, digits = digits, signif.stars = FALSE, na.print = "NA")
  alpha <- format(1 - fit$level)
  cat(sprintf("\nSelective / naive interval width: median %s (range %s to %s)\n",
              format(stats::median(x$width_ratio), digits = digits),
              format(min(x$width_ratio), digits = digits),
              format(max(x$width_ratio), digits = digits)))
  show <- function(v) if (length(v)) paste(v, collapse = ", ") else "none"
  cat(sprintf("Significant at %s, selective%s: %s\n", alpha,
              if (adjusted) sprintf(" (%s-adjusted)", method) else "", show(x$significant)))
  cat(sprintf("Significant at %s, naive (ignores the selection): %s\n", alpha,
              show(x$naive_significant)))
  solver <- fit$solver
  cat(sprintf("Solver: %s, largest KKT violation after the polish %s\n", solver$name,
              format(solver$kkt_violation, digits = 2)))
  invisible(x)
}

# The selective coefficient table as text: the estimates and end points with
# `digits` significant digits, the p-values as format.pval() gives them and
# the stars of column `stars_of`.
formatted_coefficients <- function(coefficients, digits, stars_of, signif.stars) {
  is_p <- grepl("^Pr", colnames(coefficients))
  out <- matrix("", nrow(coefficients), ncol(coefficients), dimnames = dimnames(coefficients))
  for (j in which(!is_p)) out[, j] <- format(coefficients[, j], digits = digits)
  for (j in which(is_p)) out[, j] <- format.pval(coefficients[, j], digits = max(1L, digits - 1L), eps = 2e-16)
  if (signif.stars) {
    stars <- as.character(stats::symnum(coefficients[, stars_of], corr = FALSE, na = FALSE,
                                        cutpoints = c(0, 0.001, 0.01, 0.05, 0.1, 1),
                                        symbols = c("***", "**", "*", ".", " ")))
    out <- cbind(out, " " = format(stars))
  }
  out
}
