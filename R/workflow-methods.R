#' Methods for selective lasso fits
#'
#' \code{print} shows the settings and the table of estimates and intervals;
#' \code{summary} adds how much wider the selective intervals are than the
#' naive ones and which targets are significant; \code{confint} returns the
#' selective (or naive) intervals as a matrix, recomputing them when another
#' \code{level} is asked for; \code{as.data.frame} returns the table;
#' \code{plot} draws the naive and selective intervals side by side.
#'
#' @param x,object a \code{"selective_lasso"} fit from
#'   \code{\link{selective_lasso}}.
#' @param digits number of significant digits to print.
#' @param parm names or positions of the targets (rows of the table); all by
#'   default.
#' @param level confidence level; the fit's level by default. Another level
#'   recomputes the selective intervals from the fit's selective laws, which
#'   is possible only in the session that made the fit.
#' @param type \code{"selective"} (default) or \code{"naive"}.
#' @param row.names,optional ignored (for compatibility with the generic).
#' @param standardized plot the coefficients per standard deviation of each
#'   variable, which puts variables measured in different units on one scale.
#' @param main,xlab,col plot title, axis label and the colours of the naive
#'   and the selective intervals.
#' @param ... further arguments, ignored except by \code{plot}, which passes
#'   them to \code{plot.default}.
#' @return \code{print} and \code{plot} return \code{x} invisibly;
#'   \code{summary} an object of class \code{"summary.selective_lasso"};
#'   \code{confint} a matrix with one row per target and columns for the
#'   lower and upper limits; \code{as.data.frame} the table of the fit.
#' @examples
#' fit <- selective_lasso(mtcars[, -1], mtcars$mpg, standardize = TRUE, seed = 1)
#' print(fit)
#' summary(fit)
#' confint(fit, level = 0.8)
#' confint(fit, type = "naive")
#' head(as.data.frame(fit))
#' plot(fit, standardized = TRUE)
#' @importFrom stats confint
#' @name selective_lasso-methods
NULL

#' @rdname selective_lasso-methods
#' @export
print.selective_lasso <- function(x, digits = 3, ...) {
  cat("Selective inference after the randomized lasso\n")
  randomization <- if (is.na(x$tau)) {
    sprintf("covariance %s x Var(X'y)", format(x$kappa, digits = digits))
  } else {
    sprintf("isotropic, sd %s", format(x$tau, digits = digits))
  }
  cat(sprintf("  n = %d, p = %d, lambda = %s (glmnet scale), sigma = %s (%s)\n",
              x$n, x$p, format(x$lambda, digits = digits), format(x$sigma, digits = digits),
              x$sigma_method))
  cat(sprintf("  randomization: %s; %d selected%s; %s%% intervals\n", randomization,
              length(x$selected),
              if (length(x$screened)) sprintf(", %d screened in", length(x$screened)) else "",
              format(100 * x$level)))
  if (!nrow(x$table)) {
    cat("  no variable was selected\n")
    return(invisible(x))
  }
  cat("\n")
  print(format_table(x$table, digits), row.names = FALSE, right = TRUE)
  invisible(x)
}

format_table <- function(table, digits) {
  out <- data.frame(variable = table$variable, stringsAsFactors = FALSE)
  if (any(table$type != "selected")) out$type <- table$type
  # Within a row, one number of decimals for the estimate and all end points:
  # enough for `digits` significant digits of the row's largest value.
  values <- as.matrix(table[c("estimate", "naive_lower", "naive_upper", "lower", "upper")])
  largest <- apply(abs(values), 1, function(v) max(v[is.finite(v)], 1e-300))
  decimals <- pmax(0, digits - 1 - floor(log10(largest)))
  num <- function(v) mapply(formatC, v, digits = decimals, MoreArgs = list(format = "f", flag = " "))
  out$estimate <- num(table$estimate)
  out$naive <- sprintf("[%s, %s]", num(table$naive_lower), num(table$naive_upper))
  out$selective <- sprintf("[%s, %s]", num(table$lower), num(table$upper))
  out$p.value <- format.pval(table$pvalue, digits = 2, eps = 1e-4)
  out
}

#' @rdname selective_lasso-methods
#' @export
summary.selective_lasso <- function(object, ...) {
  table <- object$table
  ratio <- (table$upper - table$lower) / (table$naive_upper - table$naive_lower)
  structure(list(
    fit = object,
    width_ratio = stats::setNames(ratio, table$variable),
    significant = table$variable[table$pvalue < 1 - object$level],
    naive_significant = table$variable[table$naive_pvalue < 1 - object$level]
  ), class = "summary.selective_lasso")
}

#' @rdname selective_lasso-methods
#' @export
print.summary.selective_lasso <- function(x, digits = 3, ...) {
  print(x$fit, digits = digits)
  if (!length(x$width_ratio)) return(invisible(x))
  alpha <- format(1 - x$fit$level)
  cat(sprintf("\nSelective / naive interval width: median %s (range %s to %s)\n",
              format(stats::median(x$width_ratio), digits = digits),
              format(min(x$width_ratio), digits = digits),
              format(max(x$width_ratio), digits = digits)))
  show <- function(v) if (length(v)) paste(v, collapse = ", ") else "none"
  cat(sprintf("Significant at %s, selective: %s\n", alpha, show(x$significant)))
  cat(sprintf("Significant at %s, naive (ignores the selection): %s\n", alpha,
              show(x$naive_significant)))
  solver <- x$fit$solver
  cat(sprintf("Solver: %s, largest KKT violation after the polish %s\n", solver$name,
              format(solver$kkt_violation, digits = 2)))
  invisible(x)
}

#' @rdname selective_lasso-methods
#' @export
confint.selective_lasso <- function(object, parm, level = object$level,
                                    type = c("selective", "naive"), ...) {
  type <- match.arg(type)
  level <- check_level(level)
  table <- object$table
  rows <- if (missing(parm)) seq_len(nrow(table)) else match_parm(parm, table$variable)
  pct <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE), "%")
  out <- matrix(NA_real_, length(rows), 2, dimnames = list(table$variable[rows], pct))
  if (!length(rows)) return(out)
  if (type == "naive") {
    z <- stats::qnorm(1 - (1 - level) / 2)
    out[] <- cbind(table$estimate[rows] - z * table$std_error[rows],
                   table$estimate[rows] + z * table$std_error[rows])
    return(out)
  }
  if (isTRUE(all.equal(level, object$level))) {
    out[] <- cbind(table$lower[rows], table$upper[rows])
    return(out)
  }
  # The selective laws are stored as plain data in standardized units, so
  # another level works in any session, also after saveRDS() and readRDS().
  for (i in seq_along(rows)) {
    out[i, ] <- law_interval(object$laws[[rows[i]]], level) * object$law_unit[rows[i]]
  }
  out
}

# Rows of the table named by `parm`: names of targets or whole positions.
match_parm <- function(parm, variables) {
  if (is.factor(parm)) parm <- as.character(parm)
  if (is.character(parm)) {
    rows <- match(parm, variables)
    if (anyNA(rows)) {
      arg_error("`parm` names targets that are not in the fit: ",
                paste(parm[is.na(rows)], collapse = ", "))
    }
    return(rows)
  }
  if (!is.numeric(parm) || anyNA(parm) || any(parm != round(parm))) {
    arg_error("`parm` must be names of targets or their positions in the table, not ",
              class(parm)[1])
  }
  if (any(parm < 1 | parm > length(variables))) {
    arg_error("`parm` has positions outside 1 to ", length(variables), ": ",
              paste(parm[parm < 1 | parm > length(variables)], collapse = ", "))
  }
  as.integer(parm)
}

#' @rdname selective_lasso-methods
#' @export
as.data.frame.selective_lasso <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$table
}

#' @rdname selective_lasso-methods
#' @export
plot.selective_lasso <- function(x, standardized = FALSE, main = "Naive and selective intervals",
                                 xlab = if (standardized) "coefficient per standard deviation of the variable" else "coefficient",
                                 col = c("grey55", "firebrick"), ...) {
  standardized <- check_flag(standardized, "standardized")
  table <- x$table
  k <- nrow(table)
  if (!k) {
    graphics::plot.new()
    graphics::title(main = main, sub = "no variable was selected")
    return(invisible(x))
  }
  unit <- if (standardized) x$x_sd[x$variables] else 1
  cols <- c("estimate", "naive_lower", "naive_upper", "lower", "upper")
  table[cols] <- lapply(table[cols], `*`, unit)
  finite <- function(v) v[is.finite(v)]
  xlim <- range(finite(c(table$naive_lower, table$naive_upper, table$lower, table$upper, 0)))
  pos <- rev(seq_len(k))
  old <- graphics::par(mar = c(4.5, max(4, max(nchar(table$variable)) * 0.6 + 1), 4.5, 1))
  on.exit(graphics::par(old))
  graphics::plot.default(NA, xlim = xlim, ylim = c(0.5, k + 0.5), yaxt = "n", ylab = "",
                         xlab = xlab, main = main, ...)
  graphics::axis(2, at = pos, labels = table$variable, las = 1)
  graphics::abline(v = 0, lty = 2, col = "grey70")
  clip <- function(v) pmin(pmax(v, xlim[1]), xlim[2])
  graphics::segments(clip(table$naive_lower), pos + 0.15, clip(table$naive_upper), pos + 0.15,
                     col = col[1], lwd = 3)
  graphics::segments(clip(table$lower), pos - 0.15, clip(table$upper), pos - 0.15,
                     col = col[2], lwd = 3)
  graphics::points(table$estimate, pos, pch = 19, cex = 0.8)
  # Between the title and the plotting region, where it hides no interval.
  graphics::legend("bottom", inset = c(0, 1), xpd = TRUE, horiz = TRUE, bty = "n",
                   legend = c("naive", sprintf("selective (%s%%)", format(100 * x$level))),
                   col = col, lwd = 3, cex = 0.85)
  invisible(x)
}
