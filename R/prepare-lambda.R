# How λ is chosen: a number, the default rule, or cross-validation.
#
# The randomized problem of every family is a lasso (or an ℓ1-penalized GLM)
# on a randomized response. With ω = X̃ᵀξ in the row space of the design,
#
#   linear model:  Z + ω = X̃ᵀV(ỹ + ξ/v),
#   likelihood:    Σ v·ℓ(y, η) − ξᵀX̃β = Σ v·[b(η) − (y + ξ/v)·η] + const
#                  (ξ is centred, 1ᵀξ = 0, so the intercept is untouched),
#
# with b the cumulant of the family. The selection is therefore the lasso of
# the response y* = y + ξ/v, whose noise variance is (1 + κ) times that of y.
#
# A cross-validated λ is chosen on a second randomized copy y' = y + ξ'/v,
# with ξ' drawn as ξ is but independently of it, and glmnet's folds and
# rules:
#
#   - y' has the noise level of y*, so λ is tuned to the problem the
#     selection solves (cross-validation on y would tune it to data with
#     1/(1 + κ) of that noise variance);
#   - λ is independent of the randomization ω given y, so the selective law,
#     which integrates ω out given the data (the selection probability
#     P(A(Z + ω) ≤ b | Z)), stays exact in that part. Cross-validation on y*
#     itself would make λ a function of ω as well, and the law of ω given
#     the selection would no longer be the one integrated;
#   - what the law does not condition on is λ's dependence on y, which the
#     noise of ξ' damps.
#
# inst/simulation/cv-lambda.R measures the coverage of cross-validation on
# y, on y* and on y' (see the README).
#
# For a likelihood, y' is not a response of the family (it can be negative
# or, for the binomial, above 1), but the penalized problem only needs the
# family's b(η) − y'η, which is convex in η for any real y'. glmnet takes it
# as a family object whose deviance residuals are 2v·[b(η) − y'η] (the
# deviance up to a constant per observation, which does not move the
# comparison of λs) and which starts from the weighted mean of y', near the
# mean of y.

lambda_rules <- c("lambda.1se", "lambda.min")

# `lambda`: NULL (the default rule), a positive number, one of glmnet's rules
# (cross-validation on a randomized copy of y) or a cv.glmnet object (its
# lambda.1se, as glmnet's own coef() and predict() take it). Returns the
# number, if known before the randomization, and a record of the rule.
# `fit` describes the fit the λ is for (its columns `p` and `names`,
# `alpha`, `standardize`, and `envir`, where the call was made), against
# which a cv.glmnet object is checked.
check_lambda <- function(lambda, family, nfolds, nfolds_given, n, tau, fit = NULL, foldid = NULL,
                         type.measure = "default") {
  for (given in c(if (nfolds_given) "nfolds", if (!is.null(foldid)) "foldid",
                  if (!identical(type.measure, "default")) "type.measure")) {
    if (!is.character(lambda)) {
      arg_error("`", given, "` is used only with lambda = \"lambda.1se\" or \"lambda.min\"")
    }
  }
  if (is.null(lambda)) return(list(value = NULL, rule = list(rule = "default")))
  if (inherits(lambda, "cv.glmnet")) {
    fitted <- cv_family(lambda)
    if (!identical(fitted, family$family)) {
      arg_error("`lambda` is a cv.glmnet object of ",
                if (is.na(fitted)) "another family" else paste0("family \"", fitted, "\""),
                "; the fit is of family \"", family$family, "\"")
    }
    if (!is.null(fit)) {
      differences <- cv_differences(lambda, fitted, n, fit)
      if (length(differences)) {
        arg_error("`lambda` is a cv.glmnet object fitted ", paste(differences, collapse = "; "),
                  ": its lambda.1se tunes another problem. Cross-validate with the same data and ",
                  "settings, or give lambda = \"lambda.1se\"")
      }
    }
    value <- lambda$lambda.1se
    if (!is.numeric(value) || length(value) != 1 || !is.finite(value) || value <= 0) {
      arg_error("`lambda` is a cv.glmnet object without a positive lambda.1se")
    }
    return(list(value = value, rule = list(rule = "lambda.1se", source = "cv.glmnet object")))
  }
  if (is.character(lambda)) {
    if (is.null(family$cv_args)) {
      arg_error("`lambda = \"", lambda[1], "\"` cross-validates on a randomized copy of the response, which ",
                family$labels$response, " does not have; for family = \"", family$family, "\" give `lambda` ",
                "as a number or a cv.glmnet object")
    }
    if (length(lambda) != 1 || !lambda %in% lambda_rules) {
      arg_error("`lambda` must be a positive number, \"lambda.1se\", \"lambda.min\" or a cv.glmnet ",
                "object, not ", if (length(lambda) == 1) paste0("\"", lambda, "\"") else
                  paste("a character vector of length", length(lambda)))
    }
    if (!is.null(tau)) {
      arg_error("`lambda = \"", lambda, "\"` cross-validates on a randomized copy of y, drawn as the ",
                "default randomization (`kappa`) draws it; with `tau` give `lambda` as a number")
    }
    if (!is.numeric(nfolds) || length(nfolds) != 1 || is.na(nfolds) || nfolds != round(nfolds) ||
        nfolds < 3 || nfolds > n) {
      arg_error("`nfolds` must be a whole number from 3 to the number of observations (", n, ")")
    }
    rule <- list(rule = lambda, source = "cv", nfolds = as.integer(nfolds),
                 type.measure = check_type_measure(type.measure))
    if (!is.null(foldid)) {
      rule$foldid <- check_foldid(foldid, n)
      rule$nfolds <- max(rule$foldid)
    }
    return(list(value = NULL, rule = rule))
  }
  if (is.numeric(lambda) && length(lambda) > 1) {
    arg_error("`lambda` has ", length(lambda), " values: give one lambda (a positive number), or the ",
              "cv.glmnet object itself (its lambda.1se is used), or lambda = \"lambda.1se\" or \"lambda.min\"")
  }
  list(value = check_positive(lambda, "lambda"), rule = list(rule = "given"))
}

# How a cv.glmnet object differs from the fit it is given to, one phrase per
# difference, from what the object records: the dimensions and row names of
# its path (glmnet names unnamed columns V1, V2, …, which say nothing), its
# number of observations, the link of a family object, and the alpha and
# standardize of the glmnet call it made (the arguments as written; an
# expression is evaluated where selective_lasso() was called, and left
# unchecked if it cannot be).
cv_differences <- function(cv, fitted, n, fit) {
  path <- cv$glmnet.fit
  out <- character(0)
  p <- path$dim[1]
  if (is.numeric(p) && length(p) == 1 && p != fit$p) {
    out <- c(out, paste0("on ", p, " columns (`x` has ", fit$p, ")"))
  } else {
    cv_names <- rownames(path$beta)
    unnamed <- is.null(cv_names) || identical(cv_names, paste0("V", seq_along(cv_names)))
    if (!unnamed && length(cv_names) == fit$p && !identical(cv_names, fit$names)) {
      k <- which(cv_names != fit$names)[1]
      out <- c(out, paste0("on other columns (column ", k, " is \"", cv_names[k], "\" there and \"",
                           fit$names[k], "\" in `x`)"))
    }
  }
  if (is.numeric(path$nobs) && length(path$nobs) == 1 && path$nobs != n) {
    out <- c(out, paste0("on ", path$nobs, " observations (`x` has ", n, " rows)"))
  }
  canonical <- c(gaussian = "identity", binomial = "logit", poisson = "log")
  link <- if (inherits(path, "glmnetfit")) path$family$link
  if (is.character(link) && !is.na(canonical[fitted]) && link != canonical[[fitted]]) {
    out <- c(out, paste0("with the ", link, " link (this fit has the ", canonical[[fitted]], " link)"))
  }
  recorded <- function(name, default) {
    call <- if (is.call(path$call)) path$call else cv$call
    if (!is.call(call) || !name %in% names(call)) return(default)
    value <- call[[name]]
    if (is.call(value) || is.name(value)) {
      value <- tryCatch(eval(value, fit$envir), error = function(e) NULL)
    }
    value
  }
  alpha <- recorded("alpha", 1)
  if (is.numeric(alpha) && length(alpha) == 1 && is.numeric(fit$alpha) &&
      !isTRUE(all.equal(alpha, fit$alpha))) {
    out <- c(out, paste0("with alpha = ", format(alpha), " (this fit has `alpha` = ", format(fit$alpha), ")"))
  }
  standardize <- recorded("standardize", TRUE)
  if (is.logical(standardize) && length(standardize) == 1 && !is.na(standardize) &&
      !identical(standardize, isTRUE(fit$standardize))) {
    out <- c(out, paste0("with standardize = ", standardize, " (this fit has `standardize` = ",
                         isTRUE(fit$standardize), ")"))
  }
  out
}

# The family a cv.glmnet object was fitted with, from the class of its path
# (glmnet's own classes, or the family object of a glmnetfit); NA otherwise.
cv_family <- function(cv) {
  path <- cv$glmnet.fit
  classes <- c(elnet = "gaussian", lognet = "binomial", fishnet = "poisson", coxnet = "cox")
  hit <- intersect(class(path), names(classes))
  if (length(hit)) return(classes[[hit[1]]])
  if (inherits(path, "glmnetfit") && !is.null(path$family$family)) return(path$family$family)
  NA_character_
}

# λ by cross-validation on the second randomized copy y' (see the top of
# this file), in the user's units and on glmnet's scale: glmnet's lasso at λ
# is the randomized problem's at λ (but for the tiny ridge). ξ' and then the
# folds (drawn as cv.glmnet draws them) come from the session's stream,
# which the fit has set to its seed and the randomization has already read
# from: a fit with the same seed draws the same ξ, ξ' and folds, so update()
# repeats it, and a fit at the λ found here with the same seed makes the same
# selection.
cv_lambda <- function(units, settings, randomization) {
  family <- settings$family
  rule <- settings$lambda_rule
  v <- units$weights
  n <- length(v)
  shift <- family$draw_xi(randomization$null_weights, settings$kappa, randomization$sigma) / v
  foldid <- if (is.null(rule$foldid)) sample(rep_len(seq_len(rule$nfolds), n)) else rule$foldid
  weights <- if (all(v == 1)) NULL else v
  common <- list(x = units$x, weights = weights, alpha = settings$alpha, standardize = settings$standardize,
                 penalty.factor = settings$penalty_factor, lower.limits = settings$lower,
                 upper.limits = settings$upper, foldid = foldid,
                 type.measure = if (is.null(rule$type.measure)) "default" else rule$type.measure)
  spec <- family$cv_args(units, shift)
  if (!is.null(spec$linear)) {
    offset <- if (is.null(spec$offset)) numeric(n) else spec$offset
    spec$offset_rows <- function(rows) offset[rows]
    cv_measure(rule, spec)
    return(tryCatch(cv_path_lambda(units, settings, spec, foldid, rule), error = function(e) {
      stop("cross-validation for `lambda = \"", rule$rule, "\"` failed: ", conditionMessage(e),
           "; give `lambda` as a number", call. = FALSE)
    }))
  }
  if (native_glm_path(spec$family, units$x)) {
    return(tryCatch(cv_glm_lambda(units$x, spec$y, weights, spec$offset, spec$family, settings, foldid,
                                  cv_measure(rule, spec)), error = function(e) {
      stop("cross-validation for `lambda = \"", rule$rule, "\"` failed: ", conditionMessage(e),
           "; give `lambda` as a number", call. = FALSE)
    }))
  }
  args <- c(common, spec)
  cv <- tryCatch(do.call(glmnet::cv.glmnet, args), error = function(e) {
    stop("cross-validation for `lambda = \"", rule$rule, "\"` failed: ", conditionMessage(e),
         "; give `lambda` as a number", call. = FALSE)
  })
  c(lambda.min = cv$lambda.min, lambda.1se = cv$lambda.1se)
}

# Whether the cross-validation runs on the compiled port of glmnet's path for
# a family object (prepare-cv-glm.R): a binomial or Poisson family of the
# canonical link, and x a dense numeric matrix in memory. Sparse designs
# keep cv.glmnet itself.
native_glm_path <- function(family, x) {
  inherits(family, "family") && is.matrix(x) && (is.double(x) || is.integer(x)) &&
    any(family$family == "binomial" & family$link == "logit", family$family == "poisson" & family$link == "log")
}

# The family object of the lasso of a randomized response y' for glmnet: the
# canonical family with deviance residuals 2v·[b(η) − y'η] (see the top of
# this file) and a start at the weighted mean of y'.
randomized_glm_family <- function(glm_family, randomized_deviance) {
  family <- glm_family
  family$initialize <- expression({
    mustart <- rep(sum(weights * y) / sum(weights), nobs)
  })
  family$dev.resids <- randomized_deviance
  family$aic <- function(...) NA_real_
  family
}

# cv.glmnet's `foldid`: the fold of each observation, numbered 1 to K with
# every fold used and K at least 3 (cv.glmnet's own minimum).
check_foldid <- function(foldid, n) {
  if (!is.numeric(foldid) || length(foldid) != n || anyNA(foldid) || any(foldid != round(foldid)) ||
      any(foldid < 1)) {
    arg_error("`foldid` must give the fold (1, 2, ...) of each of the ", n, " observations")
  }
  folds <- sort(unique(foldid))
  if (length(folds) < 3 || !identical(as.numeric(folds), as.numeric(seq_along(folds)))) {
    arg_error("`foldid` must number at least 3 folds as 1, 2, ..., K, each with an observation")
  }
  as.integer(foldid)
}

# The loss cv.glmnet scores the folds by. The copy of y it is run on is
# randomized, so it is not 0/1 for a binomial fit: misclassification and
# AUC are not defined on it, the loss measures are.
check_type_measure <- function(type.measure) {
  measures <- c("default", "deviance", "mse", "mae")
  if (!is.character(type.measure) || length(type.measure) != 1 || !type.measure %in% measures) {
    arg_error("`type.measure` must be one of ", paste0("\"", measures, "\"", collapse = ", "),
              " (the cross-validation runs on a randomized copy of y, where \"class\", \"auc\" and ",
              "\"C\" are not defined)")
  }
  type.measure
}

# One line on how λ was chosen, for print() and summary().
lambda_description <- function(rule) {
  if (is.null(rule)) return(NULL)
  switch(rule$rule,
    default = "default rule: sqrt(2 log p) sd of the randomized null scores",
    given = "given",
    if (identical(rule$source, "cv.glmnet object")) {
      paste0(rule$rule, " of the cv.glmnet object given")
    } else {
      sprintf("%s, %d-fold cross-validation on a randomized copy of y", rule$rule, rule$nfolds)
    })
}
