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
#'   \item{estimate}{the estimate of the target (its coefficient in the refit
#'     on the selected variables).}
#'   \item{p.value}{the selective two-sided p-value of a zero target, valid
#'     given the selection. It is not a function of a test statistic, so
#'     there is no \code{statistic} (nor a \code{std.error}) beside it.}
#'   \item{conf.low, conf.high}{the selective interval at \code{conf.level}.}
#'   \item{p.adjusted}{with \code{p.adjust} in the fit, the adjusted
#'     selective p-values.}
#'   \item{estimate.mle, std.error.mle, estimate.median}{the selection-adjusted
#'     estimates: the selective maximum-likelihood estimate with its standard
#'     error, and the selective median-unbiased estimate. Both lie inside
#'     the selective interval; near the selection threshold they are far less
#'     biased than \code{estimate}, which ignores the selection.}
#'   \item{naive.std.error, naive.statistic, naive.p.value, naive.low,
#'     naive.high}{the naive inference, which ignores that the lasso chose
#'     the variables: what \code{summary()} and \code{confint()} of
#'     \code{lm()} (t statistic) or \code{glm()} (z statistic) on the
#'     selected variables give (see "Naive inference" in
#'     \code{\link{selective_lasso}}); for comparison only.}
#'   \item{type}{\code{"selected"}, \code{"screened"} for a variable kept
#'     by the screening, \code{"full"} for a full-model target or
#'     \code{"combination"} for a linear combination of coefficients given
#'     in \code{combinations}.}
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
#' @param conf.int include the selective and the naive intervals.
#' @param conf.level their confidence level; the fit's level by default.
#'   Another level is recomputed from the selective laws stored in the fit.
#' @param exponentiate exponentiate the estimates (\code{estimate},
#'   \code{estimate.mle}, \code{estimate.median}) and the end points of both
#'   intervals, not the standard errors or the statistic, as broom's tidiers
#'   do: odds ratios for a binomial fit, rate ratios for a Poisson one. For
#'   the linear model it is done as broom's \code{tidy.lm} does it; it means
#'   ratios of (geometric) means when the response is a logarithm.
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
  # Selective columns under broom's names, the naive ones (lm()'s or glm()'s
  # on the chosen model) under names of their own. The selective p-value is
  # not a function of a statistic, so there is no `statistic` column; the
  # naive statistic sits with the naive p-value it belongs to.
  out <- data.frame(term = table$variable, estimate = table$estimate, p.value = table$pvalue,
                    stringsAsFactors = FALSE)
  ends <- character(0)
  if (conf.int) {
    selective <- confint(x, level = conf.level)
    out$conf.low <- unname(selective[, 1])
    out$conf.high <- unname(selective[, 2])
    ends <- c("conf.low", "conf.high")
  }
  if (!is.null(table$p_adjusted)) out$p.adjusted <- table$p_adjusted
  out$estimate.mle <- table$mle
  out$std.error.mle <- table$mle_se
  out$estimate.median <- table$median_unbiased
  naive_se <- if (is.null(table$naive_se)) table$std_error else table$naive_se
  out$naive.std.error <- naive_se
  out$naive.statistic <- table$estimate / naive_se
  out$naive.p.value <- table$naive_pvalue
  if (conf.int) {
    naive <- confint(x, level = conf.level, type = "naive")
    out$naive.low <- unname(naive[, 1])
    out$naive.high <- unname(naive[, 2])
    ends <- c(ends, "naive.low", "naive.high")
  }
  out$type <- table$type
  # Odds or rate ratios (or, for a log response, ratios of means): the
  # estimates and the end points of both intervals, not the standard errors
  # or the statistic, as broom's tidiers exponentiate.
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

#' Augment data with the refit of a selective lasso fit
#'
#' The \code{augment()} method (of the generics package, which broom uses):
#' the data with the values of the refit on the selected variables, under
#' broom's column names, as \code{augment()} of \code{lm()} or \code{glm()}
#' gives them for that refit. \code{.fitted} is the prediction
#' (\code{type.predict}: the linear predictor, or the mean) and \code{.resid}
#' the residual (\code{type.residuals}; a Cox fit has none). Rows that
#' \code{na.action = na.exclude} left out have NA.
#'
#' @param x a \code{"selective_lasso"} fit.
#' @param data NULL, or the data the fit was made on, to which the columns
#'   are added: with as many rows as the fit (or, for a formula fit, the data
#'   frame of the call, whose rows are matched to the fit's by name).
#' @param newdata new rows: a data frame for a formula fit, a matrix with the
#'   columns of the design otherwise; \code{.fitted} is then their prediction.
#' @param type.predict \code{"link"} (default) or \code{"response"}, as for
#'   \code{predict()}.
#' @param type.residuals as for \code{residuals()}: \code{"deviance"}
#'   (default), \code{"pearson"}, \code{"working"} or \code{"response"}.
#' @param ... no further arguments are taken; any given is refused.
#' @return A data frame: \code{data} or \code{newdata} (or, with neither, the
#'   rows' names as \code{.rownames}) with \code{.fitted} and \code{.resid}.
#' @examples
#' fit <- selective_lasso(mpg ~ ., data = mtcars, seed = 1)
#' head(augment(fit, data = mtcars))
#' augment(fit, newdata = head(mtcars, 3))
#' @importFrom generics augment
#' @method augment selective_lasso
#' @export
augment.selective_lasso <- function(x, data = NULL, newdata = NULL, type.predict = c("link", "response"),
                                    type.residuals = c("deviance", "pearson", "working", "response"), ...) {
  check_dots("augment", ...)
  type.predict <- match.arg(type.predict)
  type.residuals <- match.arg(type.residuals)
  if (!is.null(newdata)) {
    fitted <- if (is.null(x$model_terms)) {
      predict(x, newx = newdata, type = type.predict)
    } else {
      predict(x, newdata = newdata, type = type.predict)
    }
    out <- as.data.frame(newdata)
    out$.fitted <- unname(fitted)
    return(out)
  }
  fitted <- predict(x, type = type.predict)
  # Cox's model has no residuals of its own observations (see residuals()).
  resid <- if (!is.null(fit_family(x)$dev.resids)) residuals(x, type = type.residuals)
  if (is.null(data)) {
    out <- data.frame(.rownames = names(fitted), stringsAsFactors = FALSE)
  } else {
    out <- as.data.frame(data)
    if (nrow(out) != length(fitted)) {
      rows <- match(names(fitted), row.names(out))
      if (is.null(x$row_names) || anyNA(rows)) {
        arg_error("`data` has ", nrow(out), " rows but the fit has ", length(fitted),
                  ": give the rows the fit was made on")
      }
      out <- out[rows, , drop = FALSE]
    }
  }
  out$.fitted <- unname(fitted)
  if (!is.null(resid)) out$.resid <- unname(resid)
  out
}

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics augment
#' @export
generics::augment

#' @importFrom generics glance
#' @export
generics::glance
