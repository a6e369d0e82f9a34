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
#'     with the median-unbiased estimate adjusted for the selection
#'     (\code{adjusted}), the selective interval and p-value (and, with
#'     \code{p.adjust}, the adjusted p-value), and the naive interval.}
#'   \item{\code{summary}}{the coefficient table of the selective inference
#'     (estimate, adjusted estimate, selective interval, selective p-value
#'     \code{Pr(sel)} and, with \code{p.adjust}, the adjusted \code{Pr(adj)},
#'     with significance stars on the last of them), then, apart, the naive
#'     table of \code{summary(lm())} or \code{summary(glm())} on the selected
#'     variables (estimate, standard error, t or z value and its p-value); how
#'     much wider the selective intervals are than the naive ones, and which
#'     targets are significant either way.}
#'   \item{rows marked "!"}{\code{print} and \code{summary} mark a row whose
#'     selective interval excludes the estimate, with a line saying why: the
#'     estimate is near the selection boundary, or beyond the estimates that
#'     make the selection most likely (see "Reading the selective intervals"
#'     in \code{\link{selective_lasso}}).}
#'   \item{\code{coef}}{the estimates of the targets, named by variable
#'     (\code{type = "estimate"}, the default); \code{"mle"} and
#'     \code{"median_unbiased"} give the estimates adjusted for the selection
#'     (see \code{\link{selective_lasso}}); \code{type = "lasso"} gives
#'     the randomized lasso solution, one coefficient per column of
#'     the design, zero for the variables it did not select. The lasso
#'     coefficients are shrunk and were computed from a randomized copy of
#'     the data: report the estimates with their selective intervals.}
#'   \item{\code{vcov}}{the covariance matrix of the estimates as the naive
#'     inference sees it, \code{vcov(lm())} (or \code{vcov(glm())}) of the
#'     refit on the selected variables, \eqn{\hat\sigma_E^2 (X_E^T V
#'     X_E)^{-1}}: it ignores the selection. The selective intervals do not
#'     follow from it; use \code{confint}.}
#'   \item{\code{nobs}}{the number of observations the fit used.}
#'   \item{\code{sigma}}{the noise standard deviation, given or estimated (see
#'     \code{fit$sigma_method}).}
#'   \item{\code{confint}}{selective (default) or naive intervals as a matrix.
#'     Another \code{level} is recomputed from the selective laws stored in
#'     the fit, also after \code{saveRDS()} and \code{readRDS()}.}
#'   \item{\code{fitted}, \code{residuals}, \code{predict}}{those of the
#'     refit on the selected variables, as \code{glm()} gives them (with the
#'     fit's weights and offset): fitted means; deviance (default), Pearson,
#'     working or response residuals; the linear predictor (\code{type =
#'     "link"}, default) or the mean (\code{"response"}) of the data or of
#'     new rows, \code{newx} with the columns of the design or, for a formula
#'     fit, \code{newdata}. The refit describes the data on the variables
#'     the lasso chose; its predictions are those of \code{lm()} on them, not
#'     of a model tuned for prediction (use glmnet for that). For a Cox fit
#'     they are those of \code{predict.coxph()} for the refit
#'     (\code{coxph()} on the selected variables): the linear predictor
#'     (\code{"lp"} or \code{"link"}) and the relative risk \eqn{e^{lp}}
#'     (\code{"risk"} or \code{"response"}, also \code{fitted()}), centred
#'     at the (weighted) column means and less the mean offset, as
#'     \code{predict.coxph()} centres them; for the fit's own rows the means
#'     are those of each stratum of a stratified fit (its \code{reference =
#'     "strata"}), and new rows are centred at the means of the whole data
#'     (its \code{reference = "sample"}), with their offset as given.}
#'   \item{\code{as.data.frame}}{the table of the fit, one row per target;
#'     with another \code{level} its naive and selective intervals are
#'     recomputed at that level.}
#'   \item{\code{plot}}{the naive and selective intervals side by side, one
#'     row per target (base graphics); see \emph{Plots} below.}
#'   \item{\code{autoplot}}{the same plot as a ggplot object, when ggplot2 is
#'     installed: \code{library(ggplot2); autoplot(fit)}.}
#' }
#' For \code{tidy()} and \code{glance()} see \code{\link{tidy.selective_lasso}}.
#'
#' \code{variable.names} gives the names of the targets, as
#' \code{names(coef(fit))}.
#'
#' \code{deviance}, \code{logLik} (and so \code{AIC}, \code{BIC}) and
#' \code{df.residual} refuse with a message: the variables were chosen by a
#' lasso on the same data, so the likelihood and the residual degrees of
#' freedom of their refit do not mean what they mean for \code{lm}.
#' \code{formula}, \code{terms}, \code{model.frame},
#' \code{model.matrix} and \code{case.names} refuse too: the fit keeps its
#' results, not the data (the call is \code{fit$call}).
#'
#' Every method refuses arguments it does not know instead of ignoring them.
#'
#' @section Plots:
#' \code{plot} and \code{autoplot} draw the same thing: for each target its
#' estimate (a point whose shape and colour tell selected variables,
#' screened-in variables, full-model targets and contrasts apart, with a
#' legend when the plot shows more than one kind), its naive interval (grey)
#' and its selective interval (red). An interval unbounded on one side runs
#' to the edge of the plot and ends there in an arrowhead.
#'
#' By default (\code{standardized = TRUE}) a coefficient is shown per
#' standard deviation of its variable, \eqn{\beta_j s_j}, and so are the end
#' points of its intervals, with \eqn{s_j = } \code{fit$x_sd[j]} (computed
#' with divisor n, in the metric of the \code{weights} when given). Variables
#' in different units (a tax rate and a concentration) can then be compared
#' on one axis. A factor level is a 0/1 column of the model matrix and is
#' scaled by its standard deviation \eqn{\sqrt{q(1-q)}} (q the share of the
#' level) like any column, which is the scale on which the lasso with
#' \code{standardize = TRUE} penalizes it; for the difference between levels
#' use \code{standardized = FALSE}. A contrast \eqn{\sum_k c_k \beta_k} has
#' no one factor to rescale it by (\eqn{\sum_k c_k s_k \beta_k} is another
#' target with another interval), so it stays in the units of its variables,
#' and the plot says so in a caption.
#'
#' For binomial and Poisson fits the coefficients are log odds ratios and
#' log rate ratios, and by default (\code{exponentiate = TRUE} for these
#' families) the plot shows odds ratios and rate ratios on a log axis, where
#' a factor and its inverse lie equally far from 1. With
#' \code{standardized = TRUE} they are ratios per standard deviation of the
#' variable. \code{tidy(fit, exponentiate = TRUE)} gives the same ratios
#' per unit of the variables.
#'
#' \code{order = "estimate"} (default) puts the largest estimate at the top,
#' \code{"p.value"} the smallest selective p-value, and \code{"none"}
#' keeps the order of the table (selected variables, then screened-in ones,
#' then contrasts). \code{top = n} shows only the n targets with the
#' smallest selective p-values (equal p-values, such as those too small to
#' tell apart, by the larger |estimate / std. error|), ordered by
#' \code{order}; the subtitle then says that n of N targets are shown.
#'
#' Many targets stay apart: the labels shrink with the height of a row,
#' every other row is shaded past 10 rows, and past 40 rows the naive
#' interval is drawn as a thin line over the selective one. For 100 targets
#' give the plot about a tenth of an inch per row
#' (\code{png(height = 12, width = 7, units = "in", res = 150)}), or show
#' the \code{top} ones.
#'
#' @param x,object,formula a \code{"selective_lasso"} fit from
#'   \code{\link{selective_lasso}}.
#' @param digits number of significant digits to print.
#' @param parm names or positions of the targets (rows of the table); all by
#'   default.
#' @param level confidence level; the fit's level by default.
#' @param type for \code{confint}: \code{"selective"} (default) or
#'   \code{"naive"}; for \code{coef}: \code{"estimate"} (default),
#'   \code{"mle"}, \code{"median_unbiased"} or \code{"lasso"}; for
#'   \code{residuals}: \code{"deviance"} (default), \code{"pearson"},
#'   \code{"working"} or \code{"response"}; for \code{predict}:
#'   \code{"link"} (default) or \code{"response"}, for a Cox fit also
#'   \code{predict.coxph}'s names \code{"lp"} (the same as \code{"link"})
#'   and \code{"risk"} (the same as \code{"response"}).
#' @param row.names \code{NULL} or row names for the data frame.
#' @param optional accepted for compatibility with the generic; the column
#'   names are syntactic either way.
#' @param order order of the rows of a plot: \code{"estimate"} (largest at
#'   the top), \code{"p.value"} (smallest selective p-value at the top) or
#'   \code{"none"} (the order of the table).
#' @param top NULL to plot all targets, or a number n to plot the n with the
#'   smallest selective p-values.
#' @param standardized plot the coefficients per standard deviation of each
#'   variable (default), which puts variables measured in different units
#'   on one scale; FALSE plots them per unit of the variable.
#' @param exponentiate plot \eqn{\exp} of the estimates and end points on a
#'   log axis: odds ratios for a binomial fit, rate ratios for a Poisson fit
#'   (the default for these two families).
#' @param main,xlab,col plot title, axis label (NULL: one naming the scale)
#'   and the colours of the naive and the selective intervals.
#' @param ... \code{plot} passes them to \code{plot.default}; the other
#'   methods take no further arguments and refuse them.
#' @return \code{print} and \code{plot} return \code{x} invisibly;
#'   \code{summary} an object of class \code{"summary.selective_lasso"} whose
#'   \code{coefficients} element is the coefficient table as a matrix;
#'   \code{coef}, \code{fitted}, \code{residuals} and \code{predict} a named
#'   vector; \code{vcov} a named matrix; \code{nobs} and
#'   \code{sigma} a number; \code{confint} a matrix with one row per target
#'   and columns for the lower and upper limits; \code{as.data.frame} a data
#'   frame; \code{autoplot} a ggplot object, whose \code{data} are the
#'   plotted targets from the top row down, with the estimates and end
#'   points on the plot's scale.
#' @examples
#' fit <- selective_lasso(mpg ~ ., data = mtcars, seed = 1)
#' fit
#' summary(fit)
#' coef(fit)
#' coef(fit, type = "median_unbiased")
#' coef(fit, type = "lasso")
#' head(residuals(fit))
#' predict(fit, newdata = head(mtcars))
#' vcov(fit)
#' nobs(fit)
#' confint(fit, level = 0.8)
#' confint(fit, type = "naive")
#' as.data.frame(fit, level = 0.9)
#' plot(fit)
#' plot(fit, standardized = FALSE, order = "p.value")
#' plot(fit, top = 2)
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   ggplot2::autoplot(fit, top = 2)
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
  # A fit saved before the rule of λ was recorded shows the value alone. The
  # elastic net's alpha is shown when it is not the lasso's (a fit saved
  # before alpha was recorded is a lasso).
  rule <- lambda_description(x$lambda_rule)
  alpha <- if (!is.null(x$alpha) && x$alpha < 1) sprintf(", alpha = %s", format(x$alpha, digits = digits)) else ""
  cat(sprintf("  n = %d, p = %d, lambda = %s%s (glmnet scale%s)\n  sigma = %s (%s)\n",
              x$n, x$p, format(x$lambda, digits = digits), alpha, if (is.null(rule)) "" else paste0("; ", rule),
              format(x$sigma, digits = digits), x$sigma_method))
  if (length(x$constant_columns)) {
    cat(sprintf("  %d constant or empty column%s of x left out of the selection\n",
                length(x$constant_columns), if (length(x$constant_columns) > 1) "s" else ""))
  }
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
  excluded_note(x$table)
  invisible(x)
}

# The printed table: the estimate and its selection-adjusted
# (median-unbiased) counterpart, the selective interval and p-value (and the
# adjusted p-value), then the naive interval of lm() or glm() on the chosen
# model, labelled apart. A selective interval that excludes the estimate is
# marked "!" (see excluded_note()).
format_table <- function(table, digits) {
  out <- data.frame(variable = table$variable, stringsAsFactors = FALSE)
  if (any(table$type != "selected")) out$type <- table$type
  # Within a row, one number of decimals for the estimates and all end
  # points: enough for `digits` significant digits of the row's largest value.
  values <- as.matrix(table[c("estimate", "median_unbiased", "naive_lower", "naive_upper", "lower", "upper")])
  largest <- apply(abs(values), 1, function(v) max(v[is.finite(v)], 1e-300))
  decimals <- pmax(0, digits - 1 - floor(log10(largest)))
  num <- function(v) mapply(formatC, v, digits = decimals, MoreArgs = list(format = "f", flag = " "))
  out$estimate <- num(table$estimate)
  out$adjusted <- num(table$median_unbiased)
  out$selective <- paste0(sprintf("[%s, %s]", num(table$lower), num(table$upper)),
                          ifelse(excludes_estimate(table), "!", " "))
  out$p.value <- format.pval(table$pvalue, digits = 2, eps = 1e-4)
  if (!is.null(table$p_adjusted)) out$p.adjusted <- format.pval(table$p_adjusted, digits = 2, eps = 1e-4)
  out$naive <- sprintf("[%s, %s]", num(table$naive_lower), num(table$naive_upper))
  out
}

# Rows whose selective interval excludes the estimate.
excludes_estimate <- function(table) {
  !is.na(table$lower) & !is.na(table$upper) & (table$estimate < table$lower | table$estimate > table$upper)
}

# The reading of the "!" rows (see "Reading the selective intervals" in
# ?selective_lasso). Given the rest of the data the lasso makes its
# selection only while the randomized estimate stays in a window: past its
# near end (towards zero) the variable drops out, past its far end the
# selection of the others changes. The randomization blurs the window into
# a bump of selection probability, and given the selection estimates are
# pulled towards its peak c. An estimate several standard errors short of c
# (near the selection boundary) is what targets nearer zero, or of the other
# sign, typically give under that pull, and the interval lies on that side
# of it; an estimate well beyond c, on the other side.
excluded_note <- function(table) {
  out <- excludes_estimate(table)
  if (!any(out)) return(invisible())
  towards_zero <- sign(table$estimate) * (table$lower + table$upper - 2 * table$estimate) < 0
  show <- function(rows) paste(table$variable[rows], collapse = ", ")
  if (any(out & towards_zero)) {
    cat(sprintf(paste0("! interval excludes the estimate (%s): near the selection boundary, given the\n",
                       "  selection such estimates come from targets nearer zero\n"),
                show(out & towards_zero)))
  }
  if (any(out & !towards_zero)) {
    cat(sprintf(paste0("! interval excludes the estimate (%s): a larger estimate would have changed\n",
                       "  the selection, so given it such estimates come from targets farther from zero\n"),
                show(out & !towards_zero)))
  }
  cat("  (see ?selective_lasso, \"Reading the selective intervals\")\n")
}

# The column labels of the tail probabilities (1 - level)/2 and 1 - (1 - level)/2
# in percent, as confint.lm() writes them: three significant digits, never in
# scientific notation, both formatted together so that a level of 0.9999999
# reads "0.000005 %" and "99.999995 %" rather than "5e-06 %" and "1e+02 %".
percent_labels <- function(level) {
  tails <- c((1 - level) / 2, 1 - (1 - level) / 2)
  paste(format(100 * tails, trim = TRUE, scientific = FALSE, digits = 3), "%")
}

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
  cat(sprintf("\nNaive, %s on the selected variables (ignores the selection%s):\n",
              if (fit$family == "gaussian") "lm()" else "glm()",
              if (length(df) == 1) sprintf("; %s df", format(df)) else ""))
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

#' @rdname selective_lasso-methods
#' @export
coef.selective_lasso <- function(object, type = c("estimate", "mle", "median_unbiased", "lasso"), ...) {
  check_dots("coef", ...)
  type <- match.arg(type)
  if (type == "lasso") return(object$coefficients)
  stats::setNames(object$table[[type]], object$table$variable)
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
    # lm()'s t or glm()'s normal quantiles; a fit saved before the naive
    # standard errors were kept has the normal ones of its std_error.
    se <- if (is.null(table$naive_se)) table$std_error else table$naive_se
    q <- stats::qt(1 - (1 - level) / 2, if (is.null(table$naive_df)) Inf else table$naive_df[rows])
    out[] <- cbind(table$estimate[rows] - q * se[rows], table$estimate[rows] + q * se[rows])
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
# defaults would return NULL (the fit has no `df.residual` element) or fail
# with a message about a missing element.
no_data_fit <- paste(
  "the variables of a selective_lasso fit were chosen by a lasso on the same data, so the",
  "likelihood and residual degrees of freedom of their refit do not mean what they mean for lm()",
  "or glm(); fitted(), residuals() and predict() give the refit's values, and for a description of",
  "the data refit lm() or glm() on the selected variables (fit$selected)")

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

# The refit on the selected variables, which a fit saved by an earlier
# version does not keep.
fit_refit <- function(object, method) {
  if (is.null(object$refit)) {
    arg_error("`object` does not keep the refit on its selected variables (it was made by an ",
              "earlier version of dorvemat); refit it to use ", method, "()")
  }
  object$refit
}

# The family object of a fit, as glm() holds it.
fit_family <- function(object) {
  switch(object$family, binomial = stats::binomial(), poisson = stats::poisson(),
         # Cox's model: the relative risk exp(η), as glmnet's predict() gives it.
         cox = list(family = "cox", linkinv = exp), stats::gaussian())
}

#' @rdname selective_lasso-methods
#' @export
fitted.selective_lasso <- function(object, ...) {
  check_dots("fitted", ...)
  refit <- fit_refit(object, "fitted")
  stats::setNames(refit$fitted.values, seq_along(refit$fitted.values))
}

#' @rdname selective_lasso-methods
#' @export
residuals.selective_lasso <- function(object, type = c("deviance", "pearson", "working", "response"), ...) {
  check_dots("residuals", ...)
  type <- match.arg(type)
  refit <- fit_refit(object, "residuals")
  if (identical(object$family, "cox")) {
    arg_error("residuals() are not defined for a Cox fit here; survival::coxph() on the selected ",
              "variables gives martingale and deviance residuals")
  }
  family <- fit_family(object)
  y <- refit$y
  mu <- refit$fitted.values
  w <- if (is.null(object$weights)) rep(1, length(y)) else object$weights
  # As residuals.glm(): deviance residuals sign(y − μ)·√d_i with d_i the
  # observation's contribution to the deviance, Pearson's (y − μ)·√w/√V(μ),
  # working (y − μ)/(dμ/dη) and response y − μ.
  out <- switch(type,
    deviance = sign(y - mu) * sqrt(pmax(family$dev.resids(y, mu, w), 0)),
    pearson = (y - mu) * sqrt(w) / sqrt(family$variance(mu)),
    working = (y - mu) / family$mu.eta(refit$linear.predictors),
    response = y - mu)
  stats::setNames(out, seq_along(out))
}

#' @rdname selective_lasso-methods
#' @param newx a matrix with the columns of the design the fit was made on
#'   (only the selected ones are read); for \code{predict}.
#' @param newdata a data frame, for a fit made with a formula; its offset()
#'   terms and the \code{offset} of the call are evaluated in it, as
#'   \code{predict.glm} does.
#' @param newoffset the offset of the rows of \code{newx}, needed when the
#'   fit has an offset (as in glmnet).
#' @export
predict.selective_lasso <- function(object, newx = NULL, newdata = NULL, type = c("link", "response", "lp", "risk"),
                                    newoffset = NULL, ...) {
  check_dots("predict", ...)
  type <- match.arg(type)
  # predict.coxph's names of a Cox fit's linear predictor and relative risk.
  if (type %in% c("lp", "risk")) {
    if (!identical(object$family, "cox")) {
      arg_error("`type = \"", type, "\"` is for a Cox fit (predict.coxph()'s types); use \"link\" or \"response\"")
    }
    type <- if (type == "lp") "link" else "response"
  }
  refit <- fit_refit(object, "predict")
  family <- fit_family(object)
  if (!is.null(newx) && !is.null(newdata)) arg_error("give `newx` or `newdata`, not both")
  if (is.null(newx) && is.null(newdata)) {
    if (!is.null(newoffset)) arg_error("`newoffset` is used only with `newx`")
    eta <- refit$linear.predictors
    out <- if (type == "link") eta else refit$fitted.values
    return(stats::setNames(out, seq_along(out)))
  }
  if (!is.null(newdata)) {
    if (is.null(object$model_terms)) arg_error("`newdata` is used with a fit made with a formula; give `newx`")
    if (!is.data.frame(newdata)) arg_error("`newdata` must be a data frame, not ", class(newdata)[1])
    terms <- object$model_terms$terms
    frame <- stats::model.frame(terms, newdata, na.action = stats::na.pass, xlev = object$model_terms$xlevels)
    newx <- stats::model.matrix(terms, frame, contrasts.arg = object$model_terms$contrasts)
    newx <- newx[, colnames(newx) != "(Intercept)", drop = FALSE]
    offset <- stats::model.offset(frame)
    if (!is.null(object$call$offset)) {
      offset <- (if (is.null(offset)) 0 else offset) + eval(object$call$offset, newdata, environment(terms))
    }
    if (is.null(offset)) offset <- 0
  } else {
    if (is_file_backed(newx)) newx <- file_matrix(newx)
    if (!(is.matrix(newx) || inherits(newx, "Matrix") || is.data.frame(newx) || is_file_matrix(newx))) {
      arg_error("`newx` must be a matrix with the ", object$p, " columns of the design, not ", class(newx)[1])
    }
    if (ncol(newx) != object$p) {
      arg_error("`newx` has ", ncol(newx), " columns but the fit was made on ", object$p)
    }
    if (!is.null(object$offset) && is.null(newoffset)) {
      arg_error("`newoffset` is missing: the fit has an offset, so new rows need theirs")
    }
    offset <- if (is.null(newoffset)) 0 else newoffset
    if (!is.numeric(offset) || !(length(offset) %in% c(1, nrow(newx)))) {
      arg_error("`newoffset` must be numbers, one per row of `newx`")
    }
  }
  if (ncol(newx) != object$p) {
    arg_error("`newdata` gives ", ncol(newx), " model matrix columns but the fit was made on ", object$p)
  }
  beta <- refit$coefficients
  columns <- as.matrix(newx[, refit$columns, drop = FALSE])
  eta <- drop(offset + beta[1] + columns %*% beta[-1])
  out <- if (type == "link") eta else family$linkinv(eta)
  stats::setNames(out, if (!is.null(rownames(newx))) rownames(newx) else seq_along(out))
}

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
plot.selective_lasso <- function(x, order = c("estimate", "p.value", "none"), top = NULL,
                                 standardized = TRUE,
                                 exponentiate = x$family %in% c("binomial", "poisson"),
                                 main = "Naive and selective intervals", xlab = NULL,
                                 col = c("grey55", "firebrick"), ...) {
  rows <- plot_rows(x, match.arg(order), top, standardized, exponentiate)
  k <- nrow(rows)
  if (!k) {
    graphics::plot.new()
    graphics::title(main = main, sub = "no variable was selected")
    return(invisible(x))
  }
  look <- plot_look(rows)
  if (is.null(xlab)) xlab <- look$xlab
  subtitle <- attr(rows, "subtitle")
  caption <- attr(rows, "caption")
  pos <- rows$position
  ends <- look$axis(as.matrix(rows[c("estimate", "naive_lower", "naive_upper", "lower", "upper")]))

  # One label per row: the labels shrink with the height a row gets on this
  # device, down to a size that can still be read when zoomed in.
  csi <- graphics::par("csi")
  top_lines <- if (is.null(subtitle)) 4 else 5.2
  bottom_lines <- if (is.null(caption)) 4 else 5
  row_height <- (graphics::par("fin")[2] - (top_lines + bottom_lines) * csi) / k
  label_cex <- min(1, max(0.3, row_height / (0.65 * csi)))
  label_width <- max(graphics::strwidth(rows$variable, units = "inches", cex = label_cex)) / csi
  # Lines as thick as a row leaves room for (lwd 1 is 1/96 inch).
  lwd <- min(3, max(1, (if (look$dense) 0.6 else 0.25) * row_height * 96))
  naive_lwd <- if (look$dense) max(0.7, lwd / 2.5) else lwd
  old <- graphics::par(mar = c(bottom_lines, max(3, label_width + 1), top_lines, 1))
  on.exit(graphics::par(old))
  graphics::plot.default(NA, xlim = look$xlim, ylim = c(0.5, k + 0.5), xaxt = "n", yaxt = "n",
                         xlab = "", ylab = "", ...)
  if (look$ratio) {
    graphics::axis(1, at = log(look$breaks), labels = look$labels)
  } else {
    graphics::axis(1)
  }
  # mtext() rather than axis(), which leaves out labels that touch.
  graphics::mtext(rows$variable, side = 2, at = pos, las = 1, line = 0.4, cex = label_cex)
  graphics::title(xlab = xlab, line = 2.5)
  graphics::title(main = main, line = top_lines - 1.3)
  if (!is.null(subtitle)) graphics::mtext(subtitle, side = 3, line = 1.7, cex = 0.85)
  if (!is.null(caption)) graphics::mtext(caption, side = 1, line = 3.7, adj = 1, cex = 0.8)
  if (look$striped) {
    stripe <- pos[pos %% 2 == 0]
    graphics::rect(graphics::par("usr")[1], stripe - 0.5, graphics::par("usr")[2], stripe + 0.5,
                   col = "grey94", border = NA)
    graphics::box()
  }
  graphics::abline(v = look$axis(look$reference), lty = 2, col = "grey70")
  # An infinite end point runs to the edge of the box, with an arrowhead
  # there, as autoplot() draws it.
  edge <- graphics::par("usr")[1:2]
  clip <- function(v) pmin(pmax(v, edge[1]), edge[2])
  graphics::segments(clip(ends[, "lower"]), pos - look$offset, clip(ends[, "upper"]), pos - look$offset,
                     col = col[2], lwd = lwd, lend = 1)
  graphics::segments(clip(ends[, "naive_lower"]), pos + look$offset, clip(ends[, "naive_upper"]),
                     pos + look$offset, col = col[1], lwd = naive_lwd, lend = 1)
  open <- open_ends(rows, look)
  if (nrow(open)) {
    selective <- open$interval == "selective"
    graphics::arrows(open$from, open$position, clip(open$to), open$position, length = 0.08,
                     col = ifelse(selective, col[2], col[1]), lwd = ifelse(selective, lwd, naive_lwd))
  }
  graphics::points(ends[, "estimate"], pos, pch = look$shapes[rows$type], bg = look$colours[rows$type],
                   col = "white", lwd = 0.5, cex = min(1.1, max(0.7, 1.3 * label_cex)))
  # Between the title and the plotting region, where it hides no interval.
  interval_labels <- c("naive", sprintf("selective (%s%%)", format(100 * x$level)))
  types <- if (length(unique(rows$type)) > 1) intersect(names(look$shapes), rows$type)
  graphics::legend("bottom", inset = c(0, 1), xpd = TRUE, horiz = TRUE, bty = "n", cex = 0.85,
                   legend = c(interval_labels, target_kinds[types]),
                   col = c(col, rep("white", length(types))), pt.bg = c(NA, NA, look$colours[types]),
                   lwd = c(naive_lwd, lwd, rep(NA, length(types))), pch = c(NA, NA, look$shapes[types]),
                   pt.cex = 1.2)
  invisible(x)
}

# The names of the kinds of targets (column `type` of the table) in legends.
target_kinds <- c(selected = "selected", screened = "screened in", full = "full model",
                  contrast = "contrast")

# The targets as a plot shows them: one row per target, from the top of the
# plot down, with the estimate and the end points on the plot's scale, the
# axis title and the subtitle and caption the plot needs.
plot_rows <- function(x, order, top, standardized, exponentiate) {
  standardized <- check_flag(standardized, "standardized")
  exponentiate <- check_flag(exponentiate, "exponentiate")
  if (!is.null(top) && (!is.numeric(top) || length(top) != 1 || is.na(top) || top < 1 ||
                        top != round(top))) {
    arg_error("`top` must be NULL (all targets) or a whole number of targets, at least 1")
  }
  table <- x$table
  total <- nrow(table)
  # A target β_j per unit of x_j is β_j·sd_j per standard deviation of x_j;
  # the end points of its intervals scale with it, since the interval for
  # c·β_j is c times the interval for β_j. A factor level is a 0/1 column,
  # standardized by its sd sqrt(q(1 − q)) like any column (as the lasso with
  # standardize = TRUE penalizes it). A contrast Σ c_k β_k has no one factor
  # to rescale it by (Σ c_k sd_k β_k is another target, with another
  # interval): it stays in the units of its variables.
  unit <- rep(1, total)
  if (standardized && total) {
    column <- !is.na(x$variables)
    unit[column] <- x$x_sd[x$variables[column]]
  }
  rows <- data.frame(variable = table$variable, type = table$type, stringsAsFactors = FALSE)
  for (col in c("estimate", "naive_lower", "naive_upper", "lower", "upper")) {
    rows[[col]] <- table[[col]] * unit
    if (exponentiate) rows[[col]] <- exp(rows[[col]])
  }
  rows$p.value <- table$pvalue
  # Among equal p-values (those that underflow to 0) the larger |z| first.
  z <- abs(table$estimate / table$std_error)
  keep <- seq_len(total)
  if (!is.null(top) && top < total) keep <- base::order(rows$p.value, -z)[seq_len(top)]
  shown <- switch(order,
    estimate = keep[base::order(-rows$estimate[keep], rows$p.value[keep])],
    p.value = keep[base::order(rows$p.value[keep], -z[keep])],
    none = sort(keep))
  rows <- rows[shown, , drop = FALSE]
  rownames(rows) <- NULL
  rows$position <- rev(seq_len(nrow(rows)))

  family <- if (is.null(x$family)) "gaussian" else x$family
  quantity <- if (exponentiate) {
    switch(family, binomial = "odds ratio", poisson = "rate ratio", "exp(coefficient)")
  } else {
    switch(family, binomial = "coefficient (log odds ratio)", poisson = "coefficient (log rate ratio)",
           "coefficient")
  }
  contrast <- rows$type == "contrast"
  if (standardized && !all(contrast)) {
    quantity <- paste(quantity, "per standard deviation of the variable")
  }
  attr(rows, "xlab") <- quantity
  attr(rows, "exponentiate") <- exponentiate
  attr(rows, "subtitle") <- if (nrow(rows) < total) {
    sprintf("The %d of %d targets with the smallest selective p-values", nrow(rows), total)
  }
  attr(rows, "caption") <- if (standardized && any(contrast) && !all(contrast)) {
    "Contrasts are in the units of their variables, not standardized"
  }
  rows
}

# What plot() and autoplot() share beyond the rows: the axis's limits and
# breaks, the layout of the rows, and the point shape and colour of each
# kind of target. Ratios are drawn on the
# log scale (equal factors at equal distances, 1/2 as far below 1 as 2 is
# above): positions are log ratios, the axis is labelled with the ratios.
plot_look <- function(rows) {
  ratio <- attr(rows, "exponentiate")
  axis <- if (ratio) log else identity
  reference <- if (ratio) 1 else 0
  values <- axis(unlist(rows[c("estimate", "naive_lower", "naive_upper", "lower", "upper")]))
  # An infinite end point (a ratio of 0 is one) runs to the edge of the plot.
  xlim <- range(values[is.finite(values)], 0)
  if (xlim[1] == xlim[2]) xlim <- xlim + c(-1, 1)
  # Past 40 rows the naive interval is drawn thin over the selective one
  # instead of beside it, which leaves no room between rows.
  dense <- nrow(rows) > 40
  look <- list(ratio = ratio, axis = axis, reference = reference, xlim = xlim,
               xlab = attr(rows, "xlab"), dense = dense, offset = if (dense) 0 else 0.15,
               # Past 10 rows every other row is shaded, to lead the eye from
               # a label to its intervals.
               striped = nrow(rows) > 10,
               shapes = c(selected = 21, screened = 24, full = 22, contrast = 23),
               colours = c(selected = "black", screened = "#1f5fa8", full = "black",
                           contrast = "darkorange3"))
  if (ratio) {
    # Nice ratios (1, 2, 5, 10, ... or finer within a decade) as base
    # graphics picks them for a log axis.
    breaks <- grDevices::axisTicks(xlim / log(10), log = TRUE)
    look$breaks <- breaks
    look$labels <- format(signif(breaks, 3), trim = TRUE, drop0trailing = TRUE, scientific = 6)
  }
  look
}

# The infinite end points of the intervals, one row each: the row's
# position (that of its segment), the interval ("naive" or "selective"),
# and a segment from the estimate to the end (±Inf) on the axis's scale.
open_ends <- function(rows, look) {
  parts <- list()
  for (interval in c("naive", "selective")) {
    ends <- if (interval == "naive") c("naive_lower", "naive_upper") else c("lower", "upper")
    shift <- if (interval == "naive") look$offset else -look$offset
    for (end in ends) {
      to <- look$axis(rows[[end]])
      open <- is.infinite(to)
      if (any(open)) {
        parts[[length(parts) + 1]] <- data.frame(
          position = rows$position[open] + shift, interval = interval,
          from = look$axis(rows$estimate[open]), to = to[open], stringsAsFactors = FALSE)
      }
    }
  }
  if (!length(parts)) {
    return(data.frame(position = numeric(0), interval = character(0), from = numeric(0),
                      to = numeric(0), stringsAsFactors = FALSE))
  }
  do.call(rbind, parts)
}

#' @rdname selective_lasso-methods
#' @exportS3Method ggplot2::autoplot
autoplot.selective_lasso <- function(object, order = c("estimate", "p.value", "none"), top = NULL,
                                     standardized = TRUE,
                                     exponentiate = object$family %in% c("binomial", "poisson"),
                                     ...) {
  check_dots("autoplot", ...)
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("autoplot() needs the ggplot2 package; use plot(fit) otherwise", call. = FALSE)
  }
  rows <- plot_rows(object, match.arg(order), top, standardized, exponentiate)
  k <- nrow(rows)
  look <- plot_look(rows)
  axis <- look$axis
  offset <- look$offset
  selective <- sprintf("selective (%s%%)", format(100 * object$level))
  colours <- stats::setNames(c("grey55", "firebrick"), c("naive", selective))
  types <- intersect(names(look$shapes), rows$type)
  # One label per row: text that shrinks with the number of rows, from
  # ggplot2's 8.8 points at 40 rows down to 5 at 70 rows and more (digits
  # of 5-point text are as tall as a row of 100 on a 7-inch plot).
  size <- max(5, min(8.8, 350 / max(k, 1)))
  linewidth <- if (look$dense) 1 else if (k > 20) 0.9 else 1.2
  naive_linewidth <- if (look$dense) 0.4 else linewidth
  x_scale <- if (look$ratio) {
    ggplot2::scale_x_continuous(breaks = log(look$breaks), labels = look$labels, minor_breaks = NULL)
  } else {
    ggplot2::scale_x_continuous()
  }
  kinds_guide <- if (length(types) > 1) "legend" else "none"
  # An infinite end point is drawn to the panel's edge, as ggplot2 draws
  # ±Inf, and ends there in an arrowhead.
  open <- open_ends(rows, look)
  arrows <- if (nrow(open)) {
    open$interval <- ifelse(open$interval == "naive", "naive", selective)
    ggplot2::geom_segment(ggplot2::aes(x = .data$from, xend = .data$to, y = .data$position,
                                       yend = .data$position, colour = .data$interval),
                          data = open, linewidth = linewidth, show.legend = FALSE,
                          arrow = ggplot2::arrow(length = ggplot2::unit(0.08, "inches")))
  }
  stripes <- if (look$striped) {
    stripe <- rows$position[rows$position %% 2 == 0]
    ggplot2::annotate("rect", xmin = -Inf, xmax = Inf, ymin = stripe - 0.5, ymax = stripe + 0.5,
                      fill = "grey94")
  }
  ggplot2::ggplot(rows) +
    stripes +
    ggplot2::geom_vline(xintercept = axis(look$reference), linetype = 2, colour = "grey70") +
    ggplot2::geom_segment(ggplot2::aes(x = axis(.data$lower), xend = axis(.data$upper),
                                       y = .data$position - offset, yend = .data$position - offset,
                                       colour = selective), linewidth = linewidth) +
    ggplot2::geom_segment(ggplot2::aes(x = axis(.data$naive_lower), xend = axis(.data$naive_upper),
                                       y = .data$position + offset, yend = .data$position + offset,
                                       colour = "naive"), linewidth = naive_linewidth) +
    arrows +
    ggplot2::geom_point(ggplot2::aes(x = axis(.data$estimate), y = .data$position,
                                     shape = .data$type, fill = .data$type),
                        colour = "white", stroke = 0.3, size = if (look$dense) 1.6 else 2) +
    x_scale +
    ggplot2::scale_y_continuous(breaks = rows$position, labels = rows$variable,
                                limits = c(0.5, max(k, 1) + 0.5), expand = c(0, 0)) +
    ggplot2::scale_colour_manual(values = colours, breaks = names(colours),
                                 guide = ggplot2::guide_legend(order = 1)) +
    ggplot2::scale_shape_manual(values = look$shapes[types], breaks = types,
                                labels = unname(target_kinds[types]), guide = kinds_guide) +
    ggplot2::scale_fill_manual(values = look$colours[types], breaks = types,
                               labels = unname(target_kinds[types]), guide = kinds_guide) +
    ggplot2::labs(x = look$xlab, y = NULL, colour = NULL, shape = NULL, fill = NULL,
                  title = if (k) "Naive and selective intervals" else "No variable was selected",
                  subtitle = attr(rows, "subtitle"), caption = attr(rows, "caption")) +
    ggplot2::theme_minimal() +
    ggplot2::theme(legend.position = "top", axis.text.y = ggplot2::element_text(size = size),
                   panel.grid.minor.y = ggplot2::element_blank(),
                   panel.grid.major.y = if (look$striped) ggplot2::element_blank())
}

#' @importFrom utils globalVariables
NULL

# ggplot2's `.data` pronoun, which codetools cannot see being defined.
globalVariables(".data")
