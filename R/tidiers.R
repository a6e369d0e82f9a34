#' Tidy and glance at a selective lasso fit
#'
#' Methods for the \code{tidy()} and \code{glance()} generics of the
#' generics package, which broom uses: they work with or without broom
#' attached, and dorvemat re-exports both generics.
#'
#' \code{tidy()} gives one row per target (see
#' \code{\link{selective_lasso}}), with broom's column names:
#' \describe{
#'   \item{term}{the variable, as in the columns of \code{x} or of the model
#'     matrix of a formula (\code{"cyl6"} for level 6 of factor \code{cyl}).}
#'   \item{estimate, std.error}{the estimate of the target (its coefficient
#'     in the least-squares refit on the selected variables) and its standard
#'     error.}
#'   \item{statistic}{the z statistic \code{estimate / std.error}. Its
#'     normal p-value is \code{naive.p.value}; the selective p-value is not a
#'     function of it.}
#'   \item{p.value}{the selective two-sided p-value of a zero target, valid
#'     given the selection.}
#'   \item{conf.low, conf.high}{the selective interval at \code{conf.level}.}
#'   \item{naive.low, naive.high, naive.p.value}{the naive interval and
#'     p-value, which ignore that the lasso chose the variables; for
#'     comparison only.}
#'   \item{estimate.mle, std.error.mle, estimate.median}{the selection-adjusted
#'     estimates: the selective maximum-likelihood estimate with its standard
#'     error, and the selective median-unbiased estimate. Both lie inside
#'     the selective interval; near the selection threshold they are far less
#'     biased than \code{estimate}, which ignores the selection.}
#'   \item{p.adjusted}{with \code{p.adjust} in the fit, the adjusted
#'     selective p-values.}
#'   \item{type}{\code{"selected"}, \code{"screened"} for a variable kept
#'     by the screening, \code{"full"} for a full-model target or
#'     \code{"contrast"} for a user contrast.}
#' }
#' The intervals are the point of a selective fit, so unlike most tidiers
#' \code{conf.int} is \code{TRUE} by default.
#'
#' \code{glance()} gives one row: \code{nobs}, \code{p} (number of
#' variables), \code{lambda} (glmnet's scale), \code{sigma} and
#' \code{sigma.method} (\code{"given"}, \code{"least squares residuals"} or
#' \code{"scaled lasso residuals"}), \code{randomization}
#' (\code{"proportional"}, covariance \code{kappa} times that of
#' \eqn{X^T y}, or \code{"isotropic"} with standard deviation \code{tau}),
#' \code{kappa}, \code{tau}, \code{n.selected}, \code{n.screened},
#' \code{level}, \code{standardize} and \code{seed} (the seed of the
#' randomization, given or drawn; NA for a fit saved before seeds were
#' recorded).
#'
#' @param x a \code{"selective_lasso"} fit.
#' @param conf.int include the selective and naive intervals.
#' @param conf.level their confidence level; the fit's level by default.
#'   Another level is recomputed from the selective laws stored in the fit.
#' @param exponentiate exponentiate the estimates and interval end points
#'   (not the standard errors), as broom's tidiers do. Accepted as broom's
#'   \code{tidy.lm} accepts it; for the linear model it is rarely meaningful.
#' @param ... no further arguments are taken; any given is refused.
#' @return A data frame.
#' @seealso \code{\link{selective_lasso-methods}} for \code{confint},
#'   \code{coef} and the other methods.
#' @examples
#' fit <- selective_lasso(mpg ~ ., data = transform(mtcars, cyl = factor(cyl)), seed = 1)
#' tidy(fit)
#' tidy(fit, conf.level = 0.9)
#' glance(fit)
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   library(ggplot2)
#'   ggplot(tidy(fit), aes(x = estimate, y = term, xmin = conf.low, xmax = conf.high)) +
#'     geom_vline(xintercept = 0, linetype = 2) +
#'     geom_errorbarh(height = 0.2) +
#'     geom_point()
#' }
#' @name tidy.selective_lasso
#' @importFrom generics tidy glance
NULL

#' @rdname tidy.selective_lasso
#' @method tidy selective_lasso
#' @export
tidy.selective_lasso <- function(x, conf.int = TRUE, conf.level = x$level, exponentiate = FALSE, ...) {
  check_dots("tidy", ...)
  conf.int <- check_flag(conf.int, "conf.int")
  exponentiate <- check_flag(exponentiate, "exponentiate")
  conf.level <- check_probability(conf.level, "conf.level")
  table <- x$table
  out <- data.frame(term = table$variable, estimate = table$estimate, std.error = table$std_error,
                    statistic = table$estimate / table$std_error, p.value = table$pvalue,
                    stringsAsFactors = FALSE)
  ends <- character(0)
  if (conf.int) {
    selective <- confint(x, level = conf.level)
    naive <- confint(x, level = conf.level, type = "naive")
    out$conf.low <- unname(selective[, 1])
    out$conf.high <- unname(selective[, 2])
    out$naive.low <- unname(naive[, 1])
    out$naive.high <- unname(naive[, 2])
    ends <- c("conf.low", "conf.high", "naive.low", "naive.high")
  }
  out$naive.p.value <- table$naive_pvalue
  out$estimate.mle <- table$mle
  out$std.error.mle <- table$mle_se
  out$estimate.median <- table$median_unbiased
  if (!is.null(table$p_adjusted)) out$p.adjusted <- table$p_adjusted
  out$type <- table$type
  if (exponentiate) {
    for (col in c("estimate", "estimate.mle", "estimate.median", ends)) out[[col]] <- exp(out[[col]])
  }
  out
}

#' @rdname tidy.selective_lasso
#' @method glance selective_lasso
#' @export
glance.selective_lasso <- function(x, ...) {
  check_dots("glance", ...)
  data.frame(nobs = x$n, p = x$p, lambda = x$lambda, sigma = x$sigma,
             sigma.method = x$sigma_method,
             randomization = if (is.na(x$tau)) "proportional" else "isotropic",
             kappa = x$kappa, tau = x$tau,
             n.selected = length(x$selected), n.screened = length(x$screened),
             level = x$level, standardize = x$standardize,
             seed = if (is.null(x$seed)) NA_real_ else as.numeric(x$seed), stringsAsFactors = FALSE)
}

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance
