# The response family of a fit: one object that carries everything that
# differs between families, so that the stages of a fit ask it for behaviour
# and read at most what it can do (whether the model has an intercept,
# whether its quadratic model is exact), never which family it is.
#
# gaussian, binomial and poisson extend R's own `stats::family` objects, so
# that `linkinv`, `variance`, `mu.eta`, `dev.resids`, `aic` and `simulate`
# come with them, as glm() and glmnet use them; Cox's model is a family of
# its own. new_selective_family() checks that a family has every member
# below and gives it the class "selective_family"; the fit keeps the object,
# so a saved fit answers its methods from it in a later session.
#
# Members (functions unless said otherwise):
#
#   family             the family's name, as stats::family has it;
#   intercept          whether the model has an intercept, which the stages
#                      profile out (logical);
#   identity           whether the quadratic model of the loss is the loss
#                      itself (identity link, unit variance), so that one
#                      Newton step is exact (logical);
#   dispersion         1, or "estimated";
#   check_y(y, n, weights)          the response checked, as list(y, weights,
#                      trials): grouped data may change the weights;
#   check_frame(frame)              refusals that depend on the formula's terms;
#   check_settings(settings, units) refusals of settings the family does not take;
#   units(x, y, standardize, names, weights, offset, moments)
#                      the data in standardized units (see data_units());
#   linkinv, nll(y, eta, weights), derivatives(y, eta, weights),
#   null_intercept(y, weights, offset)
#                      the loss, its gradient and working weights (with an
#                      optional Hessian: an operator handle, or a function
#                      that applies it to a block of columns) and the
#                      intercept-only fit;
#   evaluate(y, eta, weights)       list(value, derivatives): both at once,
#                      where one evaluation gives them (optional: by
#                      default nll() and derivatives());
#   proximal_newton(problem, beta, first, settle, kkt, max_newton)
#                      the proximal Newton steps of solve_stage() in compiled
#                      code (optional: solve_stage() takes them in R);
#   lasso_path(design, y, weights, offset, linear, pen, eps, lower, upper,
#              lambda, own_grid, control)
#                      the cross-validation's warm-started path over a grid
#                      of lambda in compiled code (optional: cv_path() takes
#                      it a lambda at a time);
#   draw_xi(d, kappa, sigma)        the randomization's ξ in the row space;
#   noise_scale(units, settings)    σ of the noise the randomization is drawn at;
#   model(problem, sol, randomization, sigma)
#                      the refit on the selected set, made once, and the
#                      Gaussian model of the statistic Z (Q, Σ, Z, Z_noisy,
#                      σ and the contrast records);
#   no_solution(problem)            the error when the randomized problem has none;
#   scores(problem, model)          the per-row score contributions U of the
#                      refit, as the products UV and UᵀA that the sandwich
#                      variance needs (see robust.R);
#   leverage           whether the refit has a hat matrix, so that the
#                      leverage-corrected meats (vcov = "HC2", "HC3") are
#                      defined (logical, optional: TRUE by default);
#   naive(problem, model, models, E)
#                      σ_S/σ and the degrees of freedom of the naive
#                      inference of each target model;
#   report_refit(units, model, kept) the refit in the user's units;
#   mean_response(units), observed(units)
#                      the mean response and what the simulations need of
#                      the observed response, kept in the fit;
#   targets(object, mean, x)        the true values of the targets;
#   truth_mean(eta, y_mean, weights) the mean of a truth with linear predictor eta;
#   simulate(mean, noise_sd, weights, observed) one simulated response;
#   simulation_noise(sigma, noise_sd) the noise sd of the simulations;
#   frequency_rows     whether the simulations read whole prior weights as
#                      that many rows, each with a response of its own
#                      (logical, optional: FALSE by default, when simulate()
#                      draws the response of a weighted row itself);
#   cv_args(units, shift)           the data of the cross-validation on a
#                      randomized copy of y: glmnet's response and family
#                      (cv.glmnet runs it), or the response with the
#                      randomization's linear term `linear` (the package's
#                      own path, a loss glmnet has no family for); NULL
#                      when there is none;
#   labels             list: the naive fit ("lm()"), the coefficient's and
#                      the ratio's names, whether plots exponentiate, and
#                      the response's name in messages.
family_members <- c("family", "intercept", "identity", "dispersion", "check_y", "check_frame",
                    "check_settings", "units", "linkinv", "nll", "derivatives", "null_intercept",
                    "draw_xi", "noise_scale", "model", "no_solution", "scores", "naive", "report_refit",
                    "mean_response", "observed", "targets", "truth_mean", "simulate",
                    "simulation_noise", "cv_args", "labels")

family_labels <- c("naive", "coefficient", "ratio", "exponentiate", "response")

new_selective_family <- function(members, base = NULL) {
  absent <- setdiff(family_members, names(members))
  if (length(absent)) stop("a response family needs the member(s) ", paste(absent, collapse = ", "), call. = FALSE)
  flags <- c("intercept", "identity")
  strings <- "family"
  for (name in setdiff(family_members, c(flags, strings, "dispersion", "cv_args", "labels"))) {
    if (!is.function(members[[name]])) stop("the family member `", name, "` must be a function", call. = FALSE)
  }
  for (name in flags) {
    if (!isTRUE(members[[name]]) && !isFALSE(members[[name]])) {
      stop("the family member `", name, "` must be TRUE or FALSE", call. = FALSE)
    }
  }
  for (name in strings) {
    if (!is.character(members[[name]]) || length(members[[name]]) != 1) {
      stop("the family member `", name, "` must be a string", call. = FALSE)
    }
  }
  if (!is.null(members$cv_args) && !is.function(members$cv_args)) {
    stop("the family member `cv_args` must be a function or NULL", call. = FALSE)
  }
  if (!all(family_labels %in% names(members$labels))) {
    stop("the family's labels need ", paste(family_labels, collapse = ", "), call. = FALSE)
  }
  if (is.null(members$evaluate)) members$evaluate <- loss_and_derivatives(members$nll, members$derivatives)
  object <- if (is.null(base)) list() else unclass(base)
  object[names(members)] <- members
  structure(object, class = c("selective_family", if (!is.null(base)) "family"))
}

loss_and_derivatives <- function(nll, derivatives) {
  function(y, eta, weights) list(value = nll(y, eta, weights), derivatives = derivatives(y, eta, weights))
}

#' @export
print.selective_family <- function(x, ...) {
  cat("Response family of selective_lasso():", x$family, "\n")
  invisible(x)
}

# The family named by the user: a name, or R's family object (or the
# function that makes it) as glm() and glmnet take them.
response_family <- function(family, dispersion, ties = NULL) {
  family <- family_name(family)
  constructors <- list(gaussian = gaussian_family, binomial = binomial_family, poisson = poisson_family,
                       cox = cox_family)
  if (!is.character(family) || length(family) != 1 || is.na(family) || !family %in% names(constructors)) {
    arg_error("`family` must be \"gaussian\", \"binomial\", \"poisson\" or \"cox\"")
  }
  constructors[[family]](dispersion, ties)
}

# R's family objects name the family they stand for. The randomized problem
# and its inference are written for the canonical link, where the working
# weights are the variances and the score of the slopes is Xᵀ(y − μ); a
# family object with another link is refused by name.
family_name <- function(family) {
  if (is.function(family)) family <- tryCatch(family(), error = function(e) NULL)
  if (!inherits(family, "family")) return(family)
  canonical <- c(gaussian = "identity", binomial = "logit", poisson = "log")
  hints <- c(quasipoisson = " (for overdispersed counts, poisson() with `dispersion = \"estimated\"`)")
  if (!family$family %in% names(canonical)) {
    arg_error("`family` ", family$family, "() is not supported: use gaussian(), binomial() or poisson()",
              if (family$family %in% names(hints)) hints[[family$family]])
  }
  if (family$link != canonical[[family$family]]) {
    arg_error("`family` ", family$family, "(link = \"", family$link, "\") is not supported: the fit needs ",
              "the canonical link, ", family$family, "(link = \"", canonical[[family$family]], "\")")
  }
  family$family
}

# The family object of a fit. A fit keeps it; one saved by an earlier
# version kept only the family's name.
fit_family <- function(object) {
  family <- object$family
  if (inherits(family, "selective_family")) return(family)
  response_family(if (is.null(family)) "gaussian" else family, NULL)
}

# strata() terms stratify a baseline hazard, which only Cox's model has.
refuse_strata <- function(frame) {
  if (!is.null(frame$strata)) {
    arg_error("strata() terms of the formula stratify the baseline hazard of family = \"cox\"; for ",
              "another family give the grouping as a factor covariate")
  }
}

# `ties` is the Cox family's alone.
refuse_ties <- function(ties) {
  if (!is.null(ties)) arg_error("`ties` is used only with family = \"cox\"")
}

# `dispersion` is the Poisson family's alone; the others refuse it with what
# to give instead.
refuse_dispersion <- function(dispersion, hint) {
  if (!is.null(dispersion)) arg_error("`dispersion` is used only with family = \"poisson\"", hint)
}

# Settings that only the linear model takes, refused by a likelihood family.
likelihood_settings <- function(hint = NULL) {
  function(settings, units) {
    if (settings$target == "full") arg_error("`target = \"full\"` is available for family = \"gaussian\" only")
    if (!is.null(settings$sigma)) arg_error("`sigma` is used only with family = \"gaussian\"", hint)
    if (!is.null(settings$tau)) arg_error("`tau` is used only with family = \"gaussian\"; use `kappa`")
    invisible()
  }
}

# A likelihood's noise is its working weights: σ = 1.
unit_noise <- function(units, settings) list(sigma = 1, method = NULL)

# ξ ~ N(0, κ·σ²·d_i) drawn from a stream of its own (own_stream_normals()),
# centred in the d metric by ξ − d·(1ᵀξ)/Σd when the model has an intercept,
# so that the randomization does not touch it.
own_stream_xi <- function(centred) {
  function(d, kappa, sigma) {
    xi <- own_stream_normals(length(d)) * sqrt(kappa * d) * sigma
    if (centred) xi <- xi - d * (sum(xi) / sum(d))
    xi
  }
}

# The naive inference of a likelihood: σ = √φ for every target model, with
# φ's degrees of freedom when it was estimated from the refit on E.
likelihood_naive <- function(estimated) {
  function(problem, model, models, E) {
    n <- problem$n
    list(scale = rep(1, length(models)),
         df = rep(if (estimated) n - length(E) - 1 else Inf, length(models)))
  }
}

# The responses of a likelihood fit carry no noise level of their own.
no_simulation_noise <- function(label) {
  function(sigma, noise_sd) {
    if (!is.null(noise_sd)) {
      arg_error("`noise_sd` is used only for a gaussian fit: the responses of a ", label,
                " fit are drawn from the ", label, " law of their means")
    }
    NA_real_
  }
}

# The mean response of a family with an intercept, in the metric of the
# prior weights: the level design_check() keeps its simulated truths at.
weighted_mean_response <- function(units) {
  units$y_center + sum(units$weights * units$y_scale * units$y) / sum(units$weights)
}
