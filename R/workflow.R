#' @rdname selective_lasso
#' @section Noise level:
#' When \code{sigma} is not given it is estimated by the residual standard
#' deviation of the least-squares fit when \eqn{n \ge 2(p + 1)} and
#' \eqn{n - p - 1 \ge 10}. Otherwise it is estimated by the scaled lasso
#' (Sun and Zhang, 2012) with \eqn{\lambda_0 = \sqrt{\log p / n}} on the
#' standardized variables, its residual sum of squares divided by
#' \eqn{n - 1 - |\hat S|}, \eqn{\hat S} the variables it selects. The
#' estimate is then treated as known. A cross-validated lasso, the common
#' choice, lets spurious correlations absorb part of the noise when p > n and
#' makes selective intervals undercover; the scaled lasso does not (see the
#' simulation study in the README).
#'
#' An estimate below \eqn{10^{-10}} times the standard deviation of \code{y}
#' means the fit is essentially perfect (\code{y} is, up to rounding, a
#' linear function of the columns of \code{x}): the fit goes on, with a
#' warning that the inference may be unreliable, as \code{summary.lm()}
#' warns. A given \code{sigma} below that, or above \eqn{10^{300}/n} times
#' the standard deviation of \code{y}, is refused: the first is beneath the
#' rounding of the data, the second would overflow the randomized data.
#'
#' @param x the design: a numeric matrix (or data frame of numeric columns),
#'   n rows and p columns, no NA; or a formula \code{y ~ terms}, with
#'   \code{data}, in which case factors are expanded by
#'   \code{\link[stats]{model.matrix}} and the intercept column is dropped
#'   (the fit centres \code{y} instead). A design larger than memory may be
#'   a file-backed matrix, read in place from its file and never copied: a
#'   bigstatsr \code{FBM} of doubles, an \code{FBM.code256} (bytes decoded
#'   through its code table, as genotypes are stored) or a file-backed
#'   bigmemory \code{big.matrix} of doubles. Such a design is fitted by the
#'   package's own solvers (not \code{solver = "glmnet"}, nor a
#'   cross-validated \code{lambda}); its missing values are refused.
#' @param y response of length n; no NA. Not used with a formula. Numeric
#'   for \code{family = "gaussian"}; 0/1 numbers, logical or a two-level
#'   factor (the second level is the event, as in \code{glm}) for
#'   \code{"binomial"}, or grouped data as \code{glm()} takes them: a
#'   two-column matrix \code{cbind(successes, failures)} (in a formula too),
#'   or proportions of successes with \code{weights} the numbers of trials;
#'   non-negative whole numbers for \code{"poisson"};
#'   survival times for \code{"cox"}, a \code{survival::Surv(time,
#'   status)} or \code{Surv(start, stop, status)} object (or glmnet's
#'   \code{stratifySurv()} of one), or a matrix with columns \code{time} and
#'   \code{status} (see the section "Survival responses").
#' @param family \code{"gaussian"} (linear model, default), \code{"binomial"}
#'   (logistic regression), \code{"poisson"} (log-linear counts) or
#'   \code{"cox"} (proportional hazards for survival times), or the
#'   family object (\code{gaussian()}, \code{binomial()}, \code{poisson()})
#'   as glm() and glmnet take it, with its canonical link; see the section
#'   "Binary and count responses".
#' @param lambda lasso penalty on glmnet's scale (see the section): a single
#'   positive number; NULL for the default rule; \code{"lambda.1se"} or
#'   \code{"lambda.min"} for cross-validation on a randomized copy of
#'   \code{y}; or
#'   a \code{cv.glmnet} object of the same family, whose \code{lambda.1se} is
#'   used (see the section "Cross-validated lambda").
#' @param nfolds the number of folds of the cross-validation with
#'   \code{lambda = "lambda.1se"} or \code{"lambda.min"}, from 3 to n
#'   (glmnet's default, 10).
#' @param vcov the variance of the estimates: \code{"model"} (default), the
#'   working model's (\eqn{\sigma^2}, the dispersion, or the Fisher
#'   information); \code{"sandwich"}, the robust (HC0) variance of
#'   \code{sandwich::vcovHC()} and \code{coxph(robust = TRUE)}, valid when the
#'   family's variance is wrong (heteroscedastic or overdispersed data); or
#'   \code{"HC2"} or \code{"HC3"}, the sandwich with the leverage-corrected
#'   meat of \code{vcovHC(type = )} (with \code{cluster}, CR2 or CR3, those
#'   of \code{vcovCL(type = )}), which keeps nominal coverage in smaller
#'   samples (not for \code{family = "cox"}). See the section "Robust
#'   variances".
#' @param cluster NULL, or the cluster of each observation for a
#'   cluster-robust variance (observations in one cluster may be correlated,
#'   clusters are independent): a vector of length n without NA, with at
#'   least two distinct values, or a one-sided formula such as
#'   \code{~ school} evaluated in \code{data} (with a formula fit, on the
#'   rows \code{subset} and \code{na.action} keep). Giving it implies
#'   \code{vcov = "sandwich"} unless \code{vcov} is \code{"HC2"} or
#'   \code{"HC3"}.
#' @param foldid,type.measure as in \code{glmnet::cv.glmnet()}, with
#'   \code{lambda = "lambda.1se"} or \code{"lambda.min"}: the fold of each
#'   observation (numbered 1 to K, K at least 3; then \code{nfolds} is K),
#'   and the loss the folds are scored by, \code{"default"},
#'   \code{"deviance"}, \code{"mse"} or \code{"mae"} (the cross-validation
#'   runs on a randomized copy of \code{y}, on which misclassification and
#'   AUC are not defined).
#' @param alpha the elastic net's mixing parameter, as glmnet's: a single
#'   number in (0, 1]; 1 (default) is the lasso. See the section "The
#'   elastic net".
#' @param sigma noise standard deviation of \code{y}, or NULL to estimate it
#'   (\code{family = "gaussian"} only).
#' @param dispersion \code{family = "poisson"} only: 1 (the Poisson
#'   variance, the default when NULL) or \code{"estimated"} (Pearson's
#'   estimate from the refit, for overdispersed counts).
#' @param kappa randomization variance as a multiple of the variance of
#'   \eqn{Z}; at least 0.001. Larger values give more power and shorter
#'   selective intervals but a noisier selection.
#' @param tau NULL (default) or the standard deviation of an isotropic
#'   randomization \eqn{N(0, \tau^2 I)}, used instead of \code{kappa}.
#'   \eqn{\tau^2} must be from 0.001 (the bound of \code{kappa}) to
#'   1/epsilon (the machine epsilon) times the mean variance of the scores
#'   \eqn{X^T y}; a \code{tau} outside is refused with the range for the
#'   data. The glmnet solver then works on X augmented with p rows, an (n + p) x p
#'   matrix; for large p \code{solver = "operator"} needs less memory.
#' @param penalty.factor NULL or non-negative per-variable penalty weights
#'   \eqn{D_j}, as in glmnet (rescaled to sum to p). A named vector is matched
#'   to the columns of \code{x} by name, each named at most once; the
#'   columns it does not name take 1.
#' @param lower.limits,upper.limits box bounds on the coefficients, on the
#'   scale of the reported coefficients as in glmnet: numbers or vectors with
#'   one value per column, with \code{lower.limits <= 0 <= upper.limits}.
#' @param standardize scale the columns of \code{x} to unit standard deviation
#'   before the fit, so that the penalty treats them alike (glmnet's default).
#'   Results are reported on the original scale either way.
#' @param screen NULL, or a list with either \code{threshold} (on the scale of
#'   \code{lambda}: inactive variables whose score \eqn{|x_j^T r| / n} exceeds
#'   it are kept) or \code{top_k} (the k inactive variables with the largest
#'   scores are kept), and optionally \code{conditioning} (\code{"first_dropped"}
#'   or \code{"exact"}, for \code{top_k}). The kept variables get inference for
#'   their coefficient in the refit that adds them to the selected model.
#' @param level confidence level of the intervals.
#' @param seed NULL or an integer: the seed of the randomization. A given
#'   seed leaves the session's random number stream as it was. With NULL a
#'   seed is drawn from the session's stream, which advances by that one draw
#'   (so two fits without a seed randomize differently); the drawn seed is
#'   recorded in the fit and in its call, so that \code{update(fit)} and
#'   \code{eval(fit$call)} repeat the fit exactly.
#' @param ridge the ridge \eqn{\epsilon} as a fraction of the mean of
#'   \eqn{\mathrm{diag}(X^T X)}, positive and at most 1; it keeps \eqn{Q}
#'   invertible when p > n.
#' @param solver the solver of the weighted lasso in each proximal Newton
#'   step (one step for the linear model): \code{"cd"} (the package's
#'   coordinate descent, which reads \code{x} in place, dense or sparse,
#'   without a copy; default), \code{"glmnet"} (glmnet's coordinate descent,
#'   which copies a dense \code{x}; for the linear model with the default
#'   randomization, coordinate descent otherwise) or \code{"operator"}
#'   (proximal gradient on the Hessian operator); each is followed by the
#'   exact KKT polish.
#' @param n_grid,width the grid on which the selective law of each estimate is
#'   discretised: \code{n_grid} points (a whole number from 100 to 1e6) over
#'   \code{width} standard deviations (5 to 100) on either side, with
#'   neighbouring points at most 0.2 standard deviations apart.
#' @param progress show a progress bar when inference for the targets takes a
#'   while.
#' @param target the targets of inference: \code{"selected"} (default), the
#'   coefficient of each reported variable in the least-squares refit on the
#'   selected variables; or \code{"full"}, its coefficient in the regression
#'   on all p variables, \eqn{e_j^T (X^T X)^{-1} X^T E[y]}, which needs n > p.
#' @param combinations NULL or a named list of extra targets, each a named
#'   numeric vector of weights on variables, for example
#'   \code{list(difference = c(x1 = 1, x2 = -1))}: the same linear
#'   combination of the variables' coefficients (in the sense of
#'   \code{target}), reported in rows of type \code{"combination"}. A
#'   combination that names a variable the lasso did not report is left out
#'   with a message.
#' @param contrasts with a formula, the coding of its factors as in
#'   \code{\link[stats]{lm}} (passed to \code{\link[stats]{model.matrix}} as
#'   \code{contrasts.arg}), for example \code{list(rad = "contr.sum")}. A
#'   list of named numeric vectors of weights on variables (this argument's
#'   meaning in earlier versions) is taken as \code{combinations}, with a
#'   message.
#' @param p.adjust a method of \code{\link[stats]{p.adjust}} applied to the
#'   selective p-values of all rows of the table, stored as column
#'   \code{p_adjusted} and shown by \code{print}, \code{summary} (whose stars
#'   and significance line then use them) and \code{tidy}; \code{"none"}
#'   (default) adds no column. The selective
#'   p-values are valid given the selection, so the adjusted ones control the
#'   family-wise error rate (\code{"holm"}, \code{"hochberg"},
#'   \code{"hommel"}, \code{"bonferroni"}) or the false discovery rate
#'   (\code{"BH"}, \code{"BY"}) among the reported targets, given the
#'   selection and hence also on average over it.
#' @param weights NULL or prior weights, one positive number per observation,
#'   as in \code{glm()} and glmnet: an observation of weight v has variance
#'   \eqn{\sigma^2/v} (linear model) or counts v times in the likelihood. The
#'   refit, the naive columns, \code{sigma} and the randomization all use them;
#'   \code{lambda} is on glmnet's scale for weighted fits too. Observations of
#'   weight zero are refused: leave them out.
#' @param offset NULL or a known part of the linear predictor, one number per
#'   observation, as in \code{glm()}; with a formula also \code{offset()}
#'   terms (both are summed, as \code{glm()} sums them). For the linear model
#'   it is subtracted from \code{y}.
#' @param ties for \code{family = "cox"}: the handling of tied event times,
#'   \code{"efron"} (default, as \code{coxph()}) or \code{"breslow"} (as
#'   glmnet and \code{coxph(ties = "breslow")}); the selection, the
#'   inference and the refit all use the partial likelihood it names.
#' @param data,subset,na.action with a formula: the data frame, the rows to
#'   use and what to do with missing values, as in \code{\link[stats]{lm}};
#'   \code{weights} and \code{offset} are then looked up in \code{data} too.
#'   Rows left out for missing values are counted by \code{print} and
#'   \code{summary}; with \code{na.action = na.exclude}, \code{fitted},
#'   \code{residuals} and \code{predict} put NA in their places, as for
#'   \code{lm}.
#'
#' @return An object of class \code{"selective_lasso"}: a list with
#'   \item{table}{a data frame with one row per target: \code{variable},
#'     \code{type} (\code{"selected"}, \code{"screened"}, \code{"full"} or
#'     \code{"combination"}), \code{lasso} (the randomized lasso coefficient),
#'     \code{estimate}, \code{std_error} (the standard deviation of the
#'     Gaussian law of the estimate that the selective inference reweights, at
#'     the fit's \code{sigma}), the naive inference of \code{lm()} or
#'     \code{glm()} on the target's model (see the section): \code{naive_se},
#'     \code{naive_df} (its degrees of freedom, \code{Inf} for normal
#'     quantiles), \code{naive_lower}, \code{naive_upper} and
#'     \code{naive_pvalue}; then
#'     \code{lower}, \code{upper} (the selective interval) and \code{pvalue}
#'     (the selective two-sided p-value of \eqn{\theta_j = 0}), then the
#'     selection-adjusted estimates: \code{mle} (the selective
#'     maximum-likelihood estimate, at which the mean of the selective law
#'     equals the observed estimate) with its standard error \code{mle_se},
#'     and \code{median_unbiased} (at which the one-sided selective p-value
#'     is one half); both lie inside the selective interval. All on the
#'     original scale of the variables; with \code{p.adjust}, also
#'     \code{p_adjusted}.}
#'   \item{coefficients}{the randomized lasso solution on the original scale.}
#'   \item{lambda_rule}{how \code{lambda} was chosen: \code{rule} is
#'     \code{"default"}, \code{"given"}, \code{"lambda.1se"} or
#'     \code{"lambda.min"}, with \code{source} (\code{"cv"} or
#'     \code{"cv.glmnet object"}), \code{nfolds} and \code{cv} (both
#'     rules' values) for cross-validation.}
#'   \item{constant_columns}{positions of the columns of \code{x} left out
#'     of the selection because they do not vary.}
#'   \item{lambda, alpha, sigma, sigma_method, kappa, tau, level, ridge}{the
#'     settings used; for a binomial or Poisson fit \code{sigma} is the square root of
#'     the dispersion.}
#'   \item{seed, seed_source}{the seed of the randomization and whether it
#'     was \code{"given"} or \code{"drawn"}; a drawn seed is also in
#'     \code{call}.}
#'   \item{family}{the response family, an object of class
#'     \code{"selective_family"} (also \code{family(fit)}) whose
#'     \code{family} is \code{"gaussian"}, \code{"binomial"},
#'     \code{"poisson"} or \code{"cox"}; the gaussian, binomial and poisson
#'     families extend R's \code{\link[stats]{family}} objects.}
#'   \item{response}{for a Cox fit, its times, status, entry times and
#'     strata, with the handling of ties as its attribute \code{"ties"} (the
#'     risk sets its targets and simulations need); for grouped binomial data the numbers
#'     of trials; NULL otherwise.}
#'   \item{weights, offset}{the prior weights and the offset, NULL when not
#'     given.}
#'   \item{selected, screened}{names of the selected and screened-in
#'     variables.}
#'   \item{eta}{a sparse p x (number of targets) matrix (a
#'     \code{dgCMatrix}, as glmnet's coefficients): target k is
#'     \code{eta[, k]}' X_c' E[y] with X_c the centred (and, with
#'     \code{standardize = TRUE}, scaled) design; see
#'     \code{\link{selection_targets}}.}
#'   \item{covariance}{the covariance of the estimates as the naive
#'     inference sees it (ignoring the selection): \code{vcov(lm())} of the
#'     refit on the selected variables for their rows (with a robust
#'     variance, \code{sandwich::vcovHC()} or \code{vcovCL()} of it).}
#'   \item{variance}{NULL for the model's variance; with \code{vcov =
#'     "sandwich"}, \code{"HC2"}, \code{"HC3"} or \code{cluster}, its
#'     \code{type} (\code{"sandwich"} or \code{"cluster"}), the number of
#'     \code{clusters}, the cluster of each observation, the
#'     \code{correction} of the meat (\code{"HC0"}, \code{"HC2"} or
#'     \code{"HC3"}) and the \code{label} that \code{print} shows.}
#'   \item{refit}{the refit on the selected variables as \code{glm()} makes
#'     it (coefficients with the intercept, linear predictor, fitted values,
#'     response), which \code{fitted}, \code{residuals} and \code{predict}
#'     read; \code{model_terms} the terms of a formula fit, for
#'     \code{predict(fit, newdata = )}.}
#'   \item{laws}{the selective law of each estimate, as plain data (so that a
#'     saved and reloaded fit can still give intervals at another level).}
#'   \item{solver}{the solver used, its iterations and the largest KKT
#'     violation after the polish.}
#'   Methods: \code{print}, \code{summary}, \code{confint}, \code{coef},
#'   \code{vcov}, \code{nobs}, \code{fitted}, \code{residuals},
#'   \code{predict}, \code{as.data.frame}, \code{plot} (see
#'   \code{\link{selective_lasso-methods}}), \code{tidy}, \code{glance}
#'   (\code{\link{tidy.selective_lasso}}) and \code{autoplot}; and
#'   \code{\link{design_check}} to check validity and power on the design.
#'
#' @references
#' Tian, X. and Taylor, J. (2018). Selective inference with a randomized
#' response. \emph{The Annals of Statistics} 46(2), 679--710. (The
#' randomized selection and the selective law given it.)
#'
#' Lee, J. D., Sun, D. L., Sun, Y. and Taylor, J. E. (2016). Exact
#' post-selection inference, with application to the lasso. \emph{The Annals
#' of Statistics} 44(3), 907--927. (The lasso's selection as an affine event.)
#'
#' Panigrahi, S. and Taylor, J. (2023). Approximate selective inference via
#' maximum likelihood. \emph{Journal of the American Statistical Association}
#' 118(544), 2810--2820. (The selective maximum-likelihood estimate.)
#'
#' Sun, T. and Zhang, C.-H. (2012). Scaled sparse linear regression.
#' \emph{Biometrika} 99(4), 879--898. (The estimate of \eqn{\sigma} when
#' \eqn{p} is large against \eqn{n}.)
#'
#' \code{citation("dorvemat")} gives these references ready for a
#' bibliography.
#' @seealso \code{\link{selection_targets}} for the true values of the
#'   targets in a simulation; \code{\link{design_check}}.
#' @examples
#' fit <- selective_lasso(mpg ~ ., data = mtcars, seed = 1)
#' fit
#' confint(fit)
#'
#' set.seed(2)
#' x <- matrix(rnorm(100 * 200), 100)
#' y <- x[, 1:3] %*% c(1, -1, 0.8) + rnorm(100)
#' sim <- selective_lasso(x, y, sigma = 1, seed = 3, screen = list(top_k = 2))
#' summary(sim)
#'
#' # A binary outcome: the estimates are log odds ratios.
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   pima <- selective_lasso(type ~ ., data = MASS::Pima.tr, family = "binomial", seed = 4)
#'   print(pima)
#' }
#'
#' # Survival times: the estimates are log hazard ratios.
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   lung <- na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno",
#'                                      "pat.karno", "meal.cal", "wt.loss")])
#'   cox <- selective_lasso(survival::Surv(time, status) ~ ., data = lung, family = "cox", seed = 5)
#'   tidy(cox, exponentiate = TRUE)
#' }
#' @export
selective_lasso <- function(x, y, family = c("gaussian", "binomial", "poisson", "cox"), lambda = NULL,
                            nfolds = 10L, sigma = NULL, dispersion = NULL, kappa = 1, tau = NULL,
                            alpha = 1, penalty.factor = NULL, lower.limits = -Inf, upper.limits = Inf,
                            standardize = TRUE, screen = NULL, level = 0.95,
                            seed = NULL, ridge = 1e-6, solver = c("cd", "glmnet", "operator"),
                            n_grid = 1000L, width = 10, progress = TRUE,
                            target = c("selected", "full"), combinations = NULL, p.adjust = "none",
                            weights = NULL, offset = NULL, ties = c("efron", "breslow"),
                            data = NULL, subset = NULL, na.action = NULL, contrasts = NULL,
                            foldid = NULL, type.measure = "default",
                            vcov = c("model", "sandwich", "HC2", "HC3"), cluster = NULL) {
  call <- match.call()
  if (missing(x)) arg_error("`x` is missing: give a design matrix or a formula")
  if (is_old_combinations(contrasts)) {
    if (!is.null(combinations)) arg_error("give the linear combinations in `combinations` alone, not in `contrasts` too")
    message("`contrasts` holds linear combinations of coefficients: they are now given as `combinations` ",
            "(`contrasts` codes the factors of a formula, as in lm())")
    combinations <- contrasts
    contrasts <- NULL
    # The recorded call uses the new name, so update() and design_check()
    # repeat the fit without the message.
    call$combinations <- call$contrasts
    call$contrasts <- NULL
  }
  if (inherits(x, "formula")) {
    if (!missing(y)) arg_error("give either a formula or `x` and `y`, not both")
    frame <- formula_frame(call, parent.frame(), contrasts, cluster_expression(call$cluster, parent.frame()))
    cluster <- frame$cluster
    formula <- frame$formula
    model_terms <- frame[c("terms", "xlevels", "contrasts")]
    x <- frame$x
    y <- frame$y
    weights <- frame$weights
    offset <- frame$offset
  } else {
    frame <- NULL
    formula <- NULL
    model_terms <- NULL
    for (name in c("data", "subset", "na.action")) {
      if (!is.null(get(name))) arg_error("`", name, "` is used only with a formula")
    }
    if (!is.null(contrasts)) {
      arg_error("`contrasts` codes the factors of a formula, as in lm(); for linear combinations of ",
                "coefficients give `combinations`, a list of named numeric vectors")
    }
    if (missing(y)) arg_error("`y` is missing")
    cluster <- cluster_values(cluster)
  }
  x <- check_design(x)
  names <- design_names(x)
  n <- nrow(x)
  family <- response_family(if (missing(family)) "gaussian" else family, dispersion, if (!missing(ties)) ties)
  if (!is.null(frame)) {
    family$check_frame(frame)
    # strata() terms of the formula come with the response, as stratifySurv() gives them.
    if (!is.null(frame$strata)) attr(y, "strata") <- frame$strata
  }
  response <- family$check_y(y, n, check_weights(weights, n))
  y <- response$y
  weights <- response$weights
  offset <- check_offset(offset, n)
  tau <- check_positive(tau, "tau", null_ok = TRUE)
  lambda <- check_lambda(lambda, family, nfolds, !missing(nfolds), n, tau,
                         list(p = ncol(x), names = names, alpha = alpha, standardize = standardize,
                              envir = parent.frame()), foldid, type.measure)
  columns <- varying_columns(x, names, weights)
  kept <- columns$kept
  settings <- list(
    family = family,
    lambda = lambda$value,
    lambda_rule = lambda$rule,
    alpha = check_alpha(alpha),
    sigma = check_positive(sigma, "sigma", null_ok = TRUE),
    kappa = check_kappa(kappa),
    tau = tau,
    penalty_factor = check_penalty_factor(penalty.factor, names, kept),
    lower = check_bound(lower.limits, ncol(x), "lower.limits", -1)[kept],
    upper = check_bound(upper.limits, ncol(x), "upper.limits", 1)[kept],
    standardize = check_flag(standardize, "standardize"),
    screen = check_screen(screen, length(kept)),
    level = check_level(level),
    seed = check_seed(seed),
    ridge = check_ridge(ridge),
    solver = match.arg(solver),
    grid = check_grid(n_grid, width),
    progress = check_flag(progress, "progress"),
    target = match.arg(target),
    combinations = check_combinations(combinations, names),
    p.adjust = check_p_adjust(p.adjust),
    variance = check_variance(vcov, cluster, n, !missing(vcov), family)
  )
  if (!is.null(settings$variance)) settings$variance$full <- settings$target == "full"
  # glmnet, which the glmnet solver and cross-validated λ call, reads x in
  # memory: a file-backed x is fitted by the package's own solvers.
  if (is_file_matrix(x) && identical(lambda$rule$source, "cv")) {
    arg_error("`lambda = \"", lambda$rule$rule, "\"`: cross-validated lambda needs `x` in memory, and `x` is ",
              "file-backed; give `lambda` as a number (or leave the default)")
  }
  if (is_file_matrix(x) && settings$solver == "glmnet") {
    arg_error("`solver = \"glmnet\"`: glmnet needs `x` in memory, and `x` is file-backed; ",
              "use `solver = \"cd\"` or \"operator\"")
  }
  # The fit runs on the columns that vary; the report puts the others back
  # with coefficient 0 (see varying_columns()).
  if (length(kept) < ncol(x)) {
    x <- x[, kept, drop = FALSE]
    names <- names[kept]
  }
  p <- ncol(x)
  units <- family$units(x, y, settings$standardize, names, weights, offset, columns$moments_kept)
  units$trials <- response$trials
  check_design_scale(units)
  family$check_settings(settings, units)
  if (settings$target == "full" && n <= p + 1) {
    arg_error("`target = \"full\"` needs more observations than variables: `x` is ", n, " x ", p)
  }
  # The randomization always runs from a recorded seed, so that every fit can
  # be made again. Without `seed` one is drawn from the session's stream,
  # which advances by that draw as after any random draw (two such fits
  # randomize differently); it goes into the call, so that update() and
  # eval(fit$call) repeat the fit. The stream the fit itself consumes is the
  # seed's, and the session's state is put back afterwards.
  settings$seed_source <- if (is.null(settings$seed)) "drawn" else "given"
  if (is.null(settings$seed)) {
    settings$seed <- sample.int(.Machine$integer.max, 1L)
    call$seed <- settings$seed
  }
  old_seed <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  on.exit(restore_seed(old_seed), add = TRUE)
  set.seed(settings$seed)
  fit <- fit_standardized(units, settings)
  out <- report_fit(fit, units, settings, columns, call, model_terms)
  # The rows the formula's na.action left out, as lm() keeps them: print()
  # counts them, and with na.exclude the refit's values are padded with NA
  # in their places (naresid(), napredict()).
  out$na.action <- frame$na.action
  # The formula, for formula() and update(); the names of the model frame's
  # rows when they are not 1 to n (rows left out by `subset` or na.action),
  # for the names of fitted values and residuals.
  out$formula <- formula
  if (!is.null(frame) && !identical(frame$row_names, as.character(seq_len(n)))) out$row_names <- frame$row_names
  out
}

restore_seed <- function(old_seed) {
  if (is.null(old_seed)) {
    if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old_seed, envir = globalenv())
  }
}
