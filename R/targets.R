#' True values of the targets of a selective lasso fit
#'
#' Each target of \code{\link{selective_lasso}} is a function of the mean of
#' \code{y}. For a linear model it is linear: the coefficient of a variable in
#' the least-squares refit on the selected variables (plus, for a screened-in
#' variable, itself), or with \code{target = "full"} in the regression on all
#' variables, and any user contrast of those. Given the true mean vector, for
#' instance in a simulation, this returns the values the intervals of the fit
#' aim to cover, on the original scale.
#'
#' For a binomial or Poisson fit the target of a selected variable is its
#' coefficient in the GLM refit (with intercept) on the selected variables at
#' the population: the root of the refit's score equations with the true
#' means in place of \code{y}, as
#' \code{glm(mean ~ x[, selected], family = quasibinomial())} (or
#' \code{quasipoisson()}) computes it. A screened-in variable's target is its
#' coefficient in that refit on the selected variables plus itself. A user
#' linear combination (\code{combinations} of the fit) is the same combination of these
#' coefficients, with the weights given for it, on the scale of the reported
#' coefficients (log odds or log rate ratios per unit of each variable).
#'
#' For a Cox fit \code{mean} is the true linear predictor \eqn{\eta^*}{η*}
#' (the log relative hazards, the fit's offset included; a constant added to
#' it changes nothing). The target of the selected set \eqn{E} is the
#' coefficient vector \eqn{\theta_E} of the Cox model on \eqn{E} that solves
#' the expected partial-likelihood score equations given the observed risk
#' sets,
#' \deqn{\sum_g D_g \Big(\sum_{i \in R_g} \pi^*_{g,i} x_{i,E} - \bar
#'   x_{g,E}(\theta_E)\Big) = 0,}{Σ_g D_g (Σ_{i in R_g} π*_{g,i} x_{i,E} −
#'   x̄_{g,E}(θ_E)) = 0,}
#' where, at each distinct event time \eqn{t_g} with \eqn{D_g} events and
#' risk set \eqn{R_g}, \eqn{\pi^*_{g,i} \propto v_i e^{\eta^*_i}}{π*_{g,i} ∝
#' v_i exp(η*_i)} is the true probability that the failure is observation
#' \eqn{i} and \eqn{\bar x_{g,E}(\theta)}{x̄_{g,E}(θ)} the mean of
#' \eqn{x_E} over \eqn{R_g} under the working model: the Cox model on
#' \eqn{E} that best reproduces who fails at each event time (the
#' Kullback-Leibler projection of the partial likelihood). The estimate
#' minus this target is, to first order, a martingale in the event times,
#' which is what the large-sample model of the fit describes. When \eqn{E}
#' contains every variable with a non-zero coefficient, \eqn{\theta_E} is
#' the true coefficient vector on \eqn{E} whatever the censoring, and the
#' target of a variable outside the truth is 0. A Cox model is not
#' collapsible, so a model that leaves out a variable with an effect has
#' targets that depend on the censoring, through the risk sets. The fit
#' records its times and status for this. The equations are those of the
#' fit's partial likelihood: the risk sets are taken within its strata and
#' over its (start, stop] intervals, and with \code{ties = "efron"} (the
#' default) each tied event's terms are Efron's (the k-th of d tied events
#' removes k/d of their risk from \eqn{R_g}); the truth's coefficients
#' still solve them when \eqn{E} contains its variables.
#'
#' The fit records the column means and standard deviations of its design;
#' an \code{x} whose columns have other means or standard deviations (for
#' instance \code{scale(x)} for \code{x}) is refused, since its targets would
#' be those of another model.
#'
#' @param object a \code{"selective_lasso"} fit.
#' @param mean the mean of \code{y}, a numeric vector of length n (the
#'   number of rows of the design the fit was made on), for example
#'   \code{x \%*\% beta}; for a binomial fit the probabilities of the event,
#'   strictly between 0 and 1, for a Poisson fit the expected counts,
#'   positive, for a Cox fit the true linear predictor (log relative
#'   hazards).
#' @param x the design matrix of the fit, dense, sparse or file-backed (for
#'   a formula fit, its model matrix without the intercept column).
#' @return A named numeric vector, one value per row of the fit's table.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 5), 60)
#' mu <- drop(x %*% c(2, 0, 0, -1, 0))
#' fit <- selective_lasso(x, mu + rnorm(60), sigma = 1, seed = 2)
#' cbind(fit$table[, c("variable", "lower", "upper")], target = selection_targets(fit, mu, x))
#'
#' # A binary outcome: the targets are log odds ratios.
#' p <- plogis(0.3 + drop(x %*% c(1.5, 0, 0, -1, 0)))
#' logistic <- selective_lasso(x, rbinom(60, 1, p), family = "binomial", seed = 3)
#' selection_targets(logistic, p, x)
#' @export
selection_targets <- function(object, mean, x) {
  if (!inherits(object, "selective_lasso")) arg_error("`object` must be a selective_lasso fit")
  x <- check_design(x)
  check_fit_design(object, x)
  mean <- check_mean(mean, nrow(x))
  fit_family(object)$targets(object, mean, x)
}

# The design given with a fit must be the one it was made on. The fit keeps
# the mean and standard deviation (divisor n) of every column of its design,
# which identify it cheaply: one pass over x, in place, dense or sparse.
# Another design of the same shape, such as scale(x) for x, a column in
# other units or a different data set, moves them; a permutation of the rows
# does not, and is not caught. The tolerance is relative to the column's
# spread (and, for the mean, its size), far above the rounding of the two
# ways of computing the moments (entry by entry for a dense x, in closed
# form over the stored entries for a sparse one).
check_fit_design <- function(object, x, tol = 1e-8) {
  if (nrow(x) != object$n || ncol(x) != object$p) {
    arg_error("`x` is ", nrow(x), " x ", ncol(x), " but the fit was made on an ",
              object$n, " x ", object$p, " design")
  }
  if (is.null(object$x_center) || is.null(object$x_sd)) return(invisible(x))
  # A weighted fit keeps the moments in the metric of its prior weights.
  moments <- design_moments(x, object$weights)
  centre <- object$x_center
  sd <- object$x_sd
  differs <- !(abs(moments$mean - centre) <= tol * (abs(centre) + sd) &
                 abs(moments$sd - sd) <= tol * sd)
  if (any(differs)) {
    j <- which(differs)[1]
    label <- if (!is.null(colnames(x)) && !is.na(colnames(x)[j])) paste0(" (", colnames(x)[j], ")")
    arg_error("`x` is not the design the fit was made on: column means/sds differ (first at column ",
              j, label, ")")
  }
  invisible(x)
}

# The targets of a fit from its family's population coefficients of the
# model on a set of columns (`coefficients(cols)`): those of the selected
# set, each screened-in variable's in the model on the set plus itself, and
# the user contrasts of these.
model_targets <- function(object, coefficients) {
  type <- object$table$type
  E <- object$variables[type == "selected"]
  out <- numeric(length(type))
  if (length(E)) out[type == "selected"] <- coefficients(E)
  for (k in which(type == "screened")) {
    out[k] <- coefficients(c(E, object$variables[k]))[length(E) + 1]
  }
  out[is_combination(type)] <- contrast_targets(object, out)
  stats::setNames(out, object$table$variable)
}

# The true values of the user contrasts of a fit from those of its
# variables' rows: Σ_k c_k θ_k over the reported variables the contrast
# names, matched to the rows by name as user_contrasts() matches them.
contrast_targets <- function(object, targets) {
  rows <- which(is_combination(object$table$type))
  if (!length(rows)) return(numeric(0))
  # A fit saved before the linear combinations had their own name keeps
  # them as `contrasts`.
  weights <- if (!is.null(object$combinations)) object$combinations else object$contrasts
  if (is.null(weights)) {
    arg_error("`object` does not record the weights of its contrasts (it was made by an earlier ",
              "version of dorvemat); refit it to compute their targets")
  }
  variables <- !is_combination(object$table$type)
  reported <- object$table$variable[variables]
  targets <- targets[variables]
  vapply(object$table$variable[rows], function(label) {
    w <- weights[[label]]
    sum(w * targets[match(names(w), reported)])
  }, numeric(1), USE.NAMES = FALSE)
}

# Rows of linear combinations of coefficients; "contrast" in a fit saved
# before they had their own name.
is_combination <- function(type) type %in% c("combination", "contrast")
