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
#' \code{terms}, \code{model.frame}, \code{model.matrix} and
#' \code{case.names} refuse too: the fit keeps its results, not the data
#' (the call is \code{fit$call}). \code{formula} gives the formula of a
#' formula fit, and \code{update} refits with a changed formula or
#' arguments, as for \code{lm} (\code{update(fit, . ~ . - x3)}); the
#' seed is kept, so an unchanged call repeats the fit.
#'
#' Every method refuses arguments it does not know instead of ignoring them.
#'
#' @section Plots:
#' \code{plot} and \code{autoplot} draw the same thing: for each target its
#' estimate (a point whose shape and colour tell selected variables,
#' screened-in variables, full-model targets and linear combinations apart, with a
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
#' For binomial, Poisson and Cox fits the coefficients are log odds ratios,
#' log rate ratios and log hazard ratios, and by default
#' (\code{exponentiate = TRUE} for these families) the plot shows odds,
#' rate and hazard ratios on a log axis, where a factor and its inverse lie
#' equally far from 1. With
#' \code{standardized = TRUE} they are ratios per standard deviation of the
#' variable. \code{tidy(fit, exponentiate = TRUE)} gives the same ratios
#' per unit of the variables.
#'
#' \code{order = "estimate"} (default) puts the largest estimate at the top,
#' \code{"p.value"} the smallest selective p-value, and \code{"none"}
#' keeps the order of the table (selected variables, then screened-in ones,
#' then linear combinations). \code{top = n} shows only the n targets with the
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
#'   log axis: odds ratios for a binomial fit, rate ratios for a Poisson
#'   fit, hazard ratios for a Cox fit (the default for these families).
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
  cat(sprintf("  n = %d, p = %d, lambda = %s%s (glmnet scale%s)\n",
              x$n, x$p, format(x$lambda, digits = digits), alpha, if (is.null(rule)) "" else paste0("; ", rule)))
  # A likelihood whose dispersion is fixed at 1 (binomial, Poisson, Cox) has
  # no noise level to show; σ given or estimated, and an estimated
  # dispersion, are shown.
  if (!grepl("dispersion 1$", x$sigma_method)) {
    cat(sprintf("  sigma = %s (%s)\n", format(x$sigma, digits = digits), x$sigma_method))
  }
  if (!is.null(x$variance)) cat(sprintf("  variance: %s\n", x$variance$label))
  if (length(x$constant_columns)) {
    cat(sprintf("  %d constant or empty column%s of x left out of the selection: %s\n",
                length(x$constant_columns), if (length(x$constant_columns) > 1) "s" else "",
                column_list(names(x$coefficients)[x$constant_columns])))
  }
  # Rows a formula's na.action left out, counted as print.coxph() counts them.
  deleted <- length(x$na.action)
  if (deleted) {
    cat(sprintf("  %d observation%s deleted due to missingness\n", deleted, if (deleted > 1) "s" else ""))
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
  print_rows(format_table(x$table, digits))
  excluded_note(x$table)
  invisible(x)
}

# The table as print.data.frame(right = TRUE, row.names = FALSE) shows it,
# but each row on one line whatever the width of the console: a table split
# into blocks of columns puts a target's naive interval far from its
# selective one.
print_rows <- function(table) {
  columns <- lapply(names(table), function(name) {
    values <- c(name, as.character(table[[name]]))
    formatC(values, width = max(nchar(values, type = "width")))
  })
  writeLines(paste("", do.call(paste, columns)))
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
  # An interval wholly past zero, on the other side from the estimate:
  # there the targets are not nearer zero but of the other sign.
  past_zero <- towards_zero & (ifelse(table$estimate > 0, table$upper < 0, table$lower > 0) %in% TRUE)
  show <- function(rows) paste(table$variable[rows], collapse = ", ")
  if (any(out & towards_zero & !past_zero)) {
    cat(sprintf(paste0("! interval excludes the estimate (%s): near the selection boundary, given the\n",
                       "  selection such estimates come from targets nearer zero\n"),
                show(out & towards_zero & !past_zero)))
  }
  if (any(out & past_zero)) {
    cat(sprintf(paste0("! interval lies past zero (%s): near the selection boundary, given the\n",
                       "  selection such estimates come from targets of the other sign\n"),
                show(out & past_zero)))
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
