#' Methods for selective lasso fits
#'
#' The usual methods of a fitted model, with the meaning they have here. The
#' quantities a fit makes inference for (its \emph{targets}) are the
#' coefficients of the selected variables in the least-squares refit on the
#' selected variables (and, for a screened-in variable, its coefficient in the
#' refit that adds it); see \code{\link{selective_lasso}}.
#'
#' \describe{
#'   \item{\code{print}}{the call, the settings and the table of estimates
#'     with their naive and selective intervals and selective p-values.}
#'   \item{\code{summary}}{an \code{lm}-like coefficient table (estimate,
#'     standard error, selective interval, selective p-value with
#'     significance stars), how much wider the selective intervals are than
#'     the naive ones, and which targets are significant either way.}
#'   \item{\code{coef}}{the estimates of the targets, named by variable
#'     (\code{type = "estimate"}, the default); \code{type = "lasso"} gives
#'     the randomized lasso solution instead, one coefficient per column of
#'     the design, zero for the variables it did not select. The lasso
#'     coefficients are shrunk and were computed from a randomized copy of
#'     the data: report the estimates with their selective intervals.}
#'   \item{\code{vcov}}{the covariance matrix of the estimates as the naive
#'     intervals see it, \eqn{\sigma^2 (X_E^T X_E)^{-1}} for the selected
#'     variables: it ignores the selection. The selective intervals do not
#'     follow from it; use \code{confint}.}
#'   \item{\code{nobs}}{the number of observations the fit used.}
#'   \item{\code{sigma}}{the noise standard deviation, given or estimated (see
#'     \code{fit$sigma_method}).}
#'   \item{\code{confint}}{selective (default) or naive intervals as a matrix.
#'     Another \code{level} is recomputed from the selective laws stored in
#'     the fit, also after \code{saveRDS()} and \code{readRDS()}.}
#'   \item{\code{as.data.frame}}{the table of the fit, one row per target;
#'     with another \code{level} its naive and selective intervals are
#'     recomputed at that level.}
#'   \item{\code{plot}}{the naive and selective intervals side by side (base
#'     graphics).}
#'   \item{\code{autoplot}}{the same plot as a ggplot object, when ggplot2 is
#'     installed: \code{library(ggplot2); autoplot(fit)}.}
#' }
#' For \code{tidy()} and \code{glance()} see \code{\link{tidy.selective_lasso}}.
#'
#' \code{variable.names} gives the names of the targets, as
#' \code{names(coef(fit))}.
#'
#' \code{fitted}, \code{residuals}, \code{predict}, \code{deviance},
#' \code{logLik} (and so \code{AIC}, \code{BIC}) and \code{df.residual} refuse
#' with a message: the fit is made for inference on the selected coefficients
#' on a randomized copy of the data, it has no fitted values, residuals or
#' likelihood of its own that would mean what they mean for \code{lm}. Fit
#' \code{lm} on the selected variables for a description of the data, or
#' glmnet for prediction. \code{formula}, \code{terms}, \code{model.frame},
#' \code{model.matrix} and \code{case.names} refuse too: the fit keeps its
#' results, not the data (the call is \code{fit$call}).
#'
#' Every method refuses arguments it does not know instead of ignoring them.
#'
#' @param x,object,formula a \code{"selective_lasso"} fit from
#'   \code{\link{selective_lasso}}.
#' @param digits number of significant digits to print.
#' @param parm names or positions of the targets (rows of the table); all by
#'   default.
#' @param level confidence level; the fit's level by default.
#' @param type for \code{confint}: \code{"selective"} (default) or
#'   \code{"naive"}; for \code{coef}: \code{"estimate"} (default) or
#'   \code{"lasso"}.
#' @param row.names \code{NULL} or row names for the data frame.
#' @param optional accepted for compatibility with the generic; the column
#'   names are syntactic either way.
#' @param standardized plot the coefficients per standard deviation of each
#'   variable, which puts variables measured in different units on one scale.
#' @param main,xlab,col plot title, axis label and the colours of the naive
#'   and the selective intervals.
#' @param ... \code{plot} passes them to \code{plot.default}; the other
#'   methods take no further arguments and refuse them.
#' @return \code{print} and \code{plot} return \code{x} invisibly;
#'   \code{summary} an object of class \code{"summary.selective_lasso"} whose
#'   \code{coefficients} element is the coefficient table as a matrix;
#'   \code{coef} a named vector; \code{vcov} a named matrix; \code{nobs} and
#'   \code{sigma} a number; \code{confint} a matrix with one row per target
#'   and columns for the lower and upper limits; \code{as.data.frame} a data
#'   frame; \code{autoplot} a ggplot object.
#' @examples
#' fit <- selective_lasso(mpg ~ ., data = mtcars, seed = 1)
#' fit
#' summary(fit)
#' coef(fit)
#' coef(fit, type = "lasso")
#' vcov(fit)
#' nobs(fit)
#' confint(fit, level = 0.8)
#' confint(fit, type = "naive")
#' as.data.frame(fit, level = 0.9)
#' plot(fit, standardized = TRUE)
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   ggplot2::autoplot(fit)
#' }
#'
#' # A fit is plain data: it can be saved and reloaded.
#' f <- tempfile(fileext = ".rds")
#' saveRDS(fit, f)
#' confint(readRDS(f), level = 0.9)
#' @importFrom stats confint coef vcov nobs sigma fitted residuals predict deviance logLik df.residual
#' @importFrom stats formula terms model.frame model.matrix case.names variable.names
#' @name selective_lasso-methods
NULL

# Refuses the arguments in `...` of a method that has no use for them,
# naming them; called as check_dots("method", ...).
check_dots <- function(method, ...) {
  if (!...length()) return(invisible())
  names <- names(substitute(list(...)))[-1]
  if (is.null(names)) names <- rep("", ...length())
  shown <- unique(ifelse(nzchar(names), paste0("`", names, "`"), "unnamed arguments"))
  arg_error(method, "() of a selective_lasso fit has no argument(s) ", paste(shown, collapse = ", "),
            "; see ?`selective_lasso-methods`")
}

check_probability <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x <= 0 || x >= 1) {
    arg_error("`", name, "` must be a single number strictly between 0 and 1")
  }
  as.numeric(x)
}

fit_header <- function(x, digits) {
  call <- x$call
  if (!is.null(call)) {
    # A formula is shown unnamed, as lm() shows its call.
    if (is.call(call$x) && identical(call$x[[1]], as.name("~"))) names(call)[names(call) == "x"] <- ""
    cat("Call:\n", paste(deparse(call), collapse = "\n"), "\n\n", sep = "")
  }
  randomization <- if (is.na(x$tau)) {
    sprintf("covariance %s x Var(X'y)", format(x$kappa, digits = digits))
  } else {
    sprintf("isotropic, sd %s", format(x$tau, digits = digits))
  }
  # The elastic net's alpha is shown when it is not the lasso's (a fit saved
  # before alpha was recorded is a lasso).
  alpha <- if (!is.null(x$alpha) && x$alpha < 1) sprintf(", alpha = %s", format(x$alpha, digits = digits)) else ""
  cat(sprintf("  n = %d, p = %d, lambda = %s%s (glmnet scale)\n  sigma = %s (%s)\n",
              x$n, x$p, format(x$lambda, digits = digits), alpha, format(x$sigma, digits = digits),
              x$sigma_method))
  cat(sprintf("  randomization: %s; %d selected%s; %s%% intervals\n", randomization,
              length(x$selected),
              if (length(x$screened)) sprintf(", %d screened in", length(x$screened)) else "",
              format(100 * x$level)))
  # A fit saved before seeds were recorded has none.
  if (!is.null(x$seed)) cat(sprintf("  seed = %s (%s)\n", format(x$seed, scientific = FALSE), x$seed_source))
}

#' @rdname selective_lasso-methods
#' @export
print.selective_lasso <- function(x, digits = 3, ...) {
  check_dots("print", ...)
  cat("Selective inference after the randomized lasso\n")
  fit_header(x, digits)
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

percent_labels <- function(level) {
  paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE), "%")
}

#' @rdname selective_lasso-methods
#' @export
summary.selective_lasso <- function(object, ...) {
  check_dots("summary", ...)
  table <- object$table
  ratio <- (table$upper - table$lower) / (table$naive_upper - table$naive_lower)
  coefficients <- cbind(table$estimate, table$std_error, table$lower, table$upper, table$pvalue)
  dimnames(coefficients) <- list(
    ifelse(table$type == "selected", table$variable, paste0(table$variable, " [", table$type, "]")),
    c("Estimate", "Std. Error", paste("Lower", percent_labels(object$level)[1]),
      paste("Upper", percent_labels(object$level)[2]), "Pr(sel)"))
  structure(list(
    fit = object,
    call = object$call,
    coefficients = coefficients,
    width_ratio = stats::setNames(ratio, table$variable),
    significant = table$variable[table$pvalue < 1 - object$level],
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
  cat(sprintf(paste0("\nCoefficients of the refit on the selected variables, with selective\n",
                     "%s%% intervals and p-values Pr(sel) (valid given the selection):\n"),
              format(100 * fit$level)))
  stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars,
                      cs.ind = 1:4, tst.ind = integer(0), has.Pvalue = TRUE, P.values = TRUE,
                      na.print = "NA")
  alpha <- format(1 - fit$level)
  cat(sprintf("\nSelective / naive interval width: median %s (range %s to %s)\n",
              format(stats::median(x$width_ratio), digits = digits),
              format(min(x$width_ratio), digits = digits),
              format(max(x$width_ratio), digits = digits)))
  show <- function(v) if (length(v)) paste(v, collapse = ", ") else "none"
  cat(sprintf("Significant at %s, selective: %s\n", alpha, show(x$significant)))
  cat(sprintf("Significant at %s, naive (ignores the selection): %s\n", alpha,
              show(x$naive_significant)))
  solver <- fit$solver
  cat(sprintf("Solver: %s, largest KKT violation after the polish %s\n", solver$name,
              format(solver$kkt_violation, digits = 2)))
  invisible(x)
}

#' @rdname selective_lasso-methods
#' @export
coef.selective_lasso <- function(object, type = c("estimate", "lasso"), ...) {
  check_dots("coef", ...)
  type <- match.arg(type)
  if (type == "lasso") return(object$coefficients)
  stats::setNames(object$table$estimate, object$table$variable)
}

#' @rdname selective_lasso-methods
#' @export
vcov.selective_lasso <- function(object, ...) {
  check_dots("vcov", ...)
  object$covariance
}

#' @rdname selective_lasso-methods
#' @export
nobs.selective_lasso <- function(object, ...) {
  check_dots("nobs", ...)
  object$n
}

#' @rdname selective_lasso-methods
#' @export
sigma.selective_lasso <- function(object, ...) {
  check_dots("sigma", ...)
  object$sigma
}

#' @rdname selective_lasso-methods
#' @export
confint.selective_lasso <- function(object, parm, level = object$level,
                                    type = c("selective", "naive"), ...) {
  check_dots("confint", ...)
  type <- match.arg(type)
  level <- check_level(level)
  table <- object$table
  rows <- if (missing(parm)) seq_len(nrow(table)) else match_parm(parm, table$variable)
  out <- matrix(NA_real_, length(rows), 2, dimnames = list(table$variable[rows], percent_labels(level)))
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
  out[] <- law_inference(object$laws[rows], level)[, c("lower", "upper"), drop = FALSE] * object$law_unit[rows]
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
as.data.frame.selective_lasso <- function(x, row.names = NULL, optional = FALSE,
                                          level = x$level, ...) {
  check_dots("as.data.frame", ...)
  level <- check_level(level)
  optional <- check_flag(optional, "optional")
  table <- x$table
  if (!isTRUE(all.equal(level, x$level)) && nrow(table)) {
    table[c("naive_lower", "naive_upper")] <- as.data.frame(unname(confint(x, level = level, type = "naive")))
    table[c("lower", "upper")] <- as.data.frame(unname(confint(x, level = level)))
  }
  if (!is.null(row.names)) {
    if (length(row.names) != nrow(table)) {
      arg_error("`row.names` has length ", length(row.names), " but the table has ",
                nrow(table), " rows")
    }
    row.names(table) <- row.names
  }
  table
}

# Methods without a meaning for a selective lasso fit. Without them the
# defaults would return NULL (the fit has no `fitted.values`, `residuals`
# or `df.residual` element) or fail with a message about a missing element.
no_data_fit <- paste(
  "a selective_lasso fit is made for inference on the coefficients of the selected variables;",
  "the lasso in it was fitted to a randomized copy of y, so it keeps no fitted values, residuals",
  "or likelihood that would mean what they mean for lm(). For a description of the data refit",
  "lm() on the selected variables (fit$selected); for prediction use glmnet::cv.glmnet()")

# The fit keeps the results, not the data: no model frame, terms or rows.
no_data_kept <- paste(
  "a selective_lasso fit keeps its results, not the data or the model frame; the names of the",
  "columns of the design are names(coef(fit, type = \"lasso\")) and the call is fit$call")

refuse_method <- function(method, why = no_data_fit) {
  stop(structure(
    class = c("dorvemat_unsupported_method", "error", "condition"),
    list(message = paste0(method, "() is not available: ", why), call = NULL)
  ))
}

#' @rdname selective_lasso-methods
#' @export
fitted.selective_lasso <- function(object, ...) refuse_method("fitted")

#' @rdname selective_lasso-methods
#' @export
residuals.selective_lasso <- function(object, ...) refuse_method("residuals")

#' @rdname selective_lasso-methods
#' @export
predict.selective_lasso <- function(object, ...) refuse_method("predict")

#' @rdname selective_lasso-methods
#' @export
deviance.selective_lasso <- function(object, ...) refuse_method("deviance")

#' @rdname selective_lasso-methods
#' @export
logLik.selective_lasso <- function(object, ...) refuse_method("logLik")

#' @rdname selective_lasso-methods
#' @export
df.residual.selective_lasso <- function(object, ...) refuse_method("df.residual")

#' @rdname selective_lasso-methods
#' @export
formula.selective_lasso <- function(x, ...) refuse_method("formula", no_data_kept)

#' @rdname selective_lasso-methods
#' @export
terms.selective_lasso <- function(x, ...) refuse_method("terms", no_data_kept)

#' @rdname selective_lasso-methods
#' @export
model.frame.selective_lasso <- function(formula, ...) refuse_method("model.frame", no_data_kept)

#' @rdname selective_lasso-methods
#' @export
model.matrix.selective_lasso <- function(object, ...) refuse_method("model.matrix", no_data_kept)

#' @rdname selective_lasso-methods
#' @export
case.names.selective_lasso <- function(object, ...) refuse_method("case.names", no_data_kept)

#' @rdname selective_lasso-methods
#' @export
variable.names.selective_lasso <- function(object, ...) {
  check_dots("variable.names", ...)
  object$table$variable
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
  table <- plot_scale(x, standardized)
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

# The table with its estimates and end points per standard deviation of each
# variable when `standardized`.
plot_scale <- function(x, standardized) {
  table <- x$table
  unit <- if (standardized) x$x_sd[x$variables] else 1
  cols <- c("estimate", "naive_lower", "naive_upper", "lower", "upper")
  table[cols] <- lapply(table[cols], `*`, unit)
  table
}

#' @rdname selective_lasso-methods
#' @exportS3Method ggplot2::autoplot
autoplot.selective_lasso <- function(object, standardized = FALSE, ...) {
  check_dots("autoplot", ...)
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("autoplot() needs the ggplot2 package; use plot(fit) otherwise", call. = FALSE)
  }
  standardized <- check_flag(standardized, "standardized")
  table <- plot_scale(object, standardized)
  k <- nrow(table)
  pos <- rev(seq_len(k))
  selective <- sprintf("selective (%s%%)", format(100 * object$level))
  # One row per interval; an infinite end point is drawn to the panel's edge.
  intervals <- data.frame(
    position = c(pos + 0.15, pos - 0.15),
    low = c(table$naive_lower, table$lower),
    high = c(table$naive_upper, table$upper),
    interval = factor(rep(c("naive", selective), each = k), levels = c("naive", selective))
  )
  points <- data.frame(position = pos, estimate = table$estimate)
  xlab <- if (standardized) "coefficient per standard deviation of the variable" else "coefficient"
  ggplot2::ggplot(intervals) +
    ggplot2::geom_vline(xintercept = 0, linetype = 2, colour = "grey70") +
    ggplot2::geom_segment(ggplot2::aes(x = .data$low, xend = .data$high, y = .data$position,
                                       yend = .data$position, colour = .data$interval),
                          linewidth = 1.2) +
    ggplot2::geom_point(ggplot2::aes(x = .data$estimate, y = .data$position), data = points) +
    ggplot2::scale_y_continuous(breaks = pos, labels = table$variable, limits = c(0.5, max(k, 1) + 0.5)) +
    ggplot2::scale_colour_manual(values = c("grey55", "firebrick"), drop = FALSE) +
    ggplot2::labs(x = xlab, y = NULL, colour = NULL,
                  title = if (k) "Naive and selective intervals" else "No variable was selected") +
    ggplot2::theme_minimal() +
    ggplot2::theme(legend.position = "top")
}

#' @importFrom utils globalVariables
NULL

# ggplot2's `.data` pronoun, which codetools cannot see being defined.
globalVariables(".data")
