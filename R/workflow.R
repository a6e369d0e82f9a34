#' Selective inference after the randomized lasso
#'
#' Fits a lasso to a randomized copy of the data and returns, for every
#' variable it selects, an estimate with a naive and a selective confidence
#' interval and a selective p-value. The selective intervals and p-values are
#' valid although the lasso chose the variables: they are computed from the
#' law of the estimate given that the lasso made the selection it made.
#'
#' @section The workflow:
#' \enumerate{
#'   \item \code{X} and \code{y} are centred (and, with \code{standardize =
#'     TRUE}, the columns of \code{X} scaled to unit standard deviation, with
#'     divisor n as in glmnet). \eqn{Z = X^T y} is Gaussian with covariance
#'     \eqn{\Sigma = \sigma^2 X^T X}, held as a Gram operator.
#'   \item A randomization \eqn{\omega} is drawn, with covariance
#'     \eqn{\kappa \Sigma} (the default; \eqn{\omega = X^T \xi} with
#'     \eqn{\xi \sim N(0, \kappa \sigma^2 I_n)}) or \eqn{\tau^2 I} when
#'     \code{tau} is given.
#'   \item The randomized lasso
#'     \deqn{\min_\beta \frac12 \beta^T Q \beta - (Z + \omega)^T \beta +
#'       n \lambda \sum_j D_j |\beta_j|, \quad Q = X^T X + \epsilon I,}{
#'       min ½ β'Qβ − (Z + ω)'β + nλ Σ D_j |β_j|,  Q = X'X + εI,}
#'     subject to \code{lower} \eqn{\le \beta \le} \code{upper}, is solved and
#'     its KKT equations are solved exactly on the active set.
#'   \item The selection event is written as \eqn{\{A (Z + \omega) \le b\}}
#'     (\code{\link{lasso_post_selection_constraints}}), with screening rows
#'     stacked below when \code{screen} is given.
#'   \item For each selected variable the target is its coefficient in the
#'     least-squares refit on the selected variables,
#'     \eqn{\theta_j = e_j^T (X_E^T X_E + \epsilon I)^{-1} X_E^T E[y]}; for a
#'     screened-in variable its coefficient in the refit on the selected
#'     variables plus itself. The estimate is the same contrast of the
#'     observed data. Its law given the selection is a Gaussian reweighted by
#'     the probability of the selection event given the estimate, which is
#'     integrated out over the randomization in closed form.
#' }
#'
#' @section Scale of lambda:
#' \code{lambda} is on glmnet's scale: the lasso term is
#' \eqn{n \lambda \sum_j D_j |\beta_j|} against \eqn{\frac12 \|y - X\beta\|^2},
#' so \code{selective_lasso(X, y, lambda = l, kappa = tiny)} selects what
#' \code{glmnet(X, y, lambda = l, standardize = FALSE)} selects on centred
#' data. As in glmnet, the penalty factors are rescaled to sum to the number of
#' variables, and with \code{standardize = TRUE} the penalty applies to the
#' standardized coefficients. The default is
#' \eqn{\lambda = \sqrt{2 \log p}\, \bar s / n}, where \eqn{\bar s^2} is the
#' mean variance of the randomized scores \eqn{Z_j + \omega_j} under the global
#' null: the level at which a pure-noise variable is rarely selected.
#'
#' @section Noise level:
#' When \code{sigma} is not given it is estimated by the residual standard
#' deviation of the least-squares fit when \eqn{n \ge 2(p + 1)} and
#' \eqn{n - p - 1 \ge 10}. Otherwise it is estimated by the residual standard
#' deviation of a lasso at the \code{lambda.min} of a 10-fold cross-validation,
#' with degrees of freedom \eqn{n - 1 - |\hat S|}, \eqn{\hat S} the selected
#' variables (Reid, Tibshirani and Friedman, 2016). The estimate is then
#' treated as known.
#'
#' @param X numeric matrix (or data frame of numeric columns), n rows, p
#'   columns; no NA.
#' @param y numeric response of length n; no NA.
#' @param lambda lasso penalty on glmnet's scale (see the section); a single
#'   positive number, or NULL for the default.
#' @param sigma noise standard deviation of \code{y}, or NULL to estimate it.
#' @param kappa randomization variance as a multiple of the variance of
#'   \eqn{Z}; at least 0.001. Larger values give more power and shorter
#'   selective intervals but a noisier selection.
#' @param tau NULL (default) or the standard deviation of an isotropic
#'   randomization \eqn{N(0, \tau^2 I)}, used instead of \code{kappa}. The
#'   glmnet solver then works on X augmented with p rows, an (n + p) x p
#'   matrix; for large p \code{solver = "operator"} needs less memory.
#' @param penalty_factor NULL or non-negative per-variable penalty weights
#'   \eqn{D_j} (rescaled to sum to p).
#' @param lower,upper box bounds on the coefficients (of the scaled variables
#'   with \code{standardize = TRUE}): numbers or vectors of length p, with
#'   \code{lower <= 0 <= upper}.
#' @param standardize scale the columns of \code{X} to unit standard deviation
#'   before the fit. Results are reported on the original scale either way.
#' @param screen NULL, or a list with either \code{threshold} (on the scale of
#'   \code{lambda}: inactive variables whose score \eqn{|x_j^T r| / n} exceeds
#'   it are kept) or \code{top_k} (the k inactive variables with the largest
#'   scores are kept), and optionally \code{conditioning} (\code{"first_dropped"}
#'   or \code{"exact"}, for \code{top_k}). The kept variables get inference for
#'   their coefficient in the refit that adds them to the selected model.
#' @param level confidence level of the intervals.
#' @param seed NULL or a number: the seed of the randomization (and of the
#'   cross-validation folds when \code{sigma} is estimated). The random number
#'   state of the session is restored afterwards.
#' @param ridge the ridge \eqn{\epsilon} as a fraction of the mean of
#'   \eqn{\mathrm{diag}(X^T X)}; it keeps \eqn{Q} invertible when p > n.
#' @param solver \code{"glmnet"} (coordinate descent, default) or
#'   \code{"operator"} (proximal gradient on the Q operator); both are followed
#'   by the exact KKT polish.
#' @param n_grid,width the grid on which the selective law of each estimate is
#'   discretised: \code{n_grid} points over \code{width} standard deviations on
#'   either side.
#' @param progress show a progress bar when inference for the targets takes a
#'   while.
#'
#' @return An object of class \code{"selective_lasso"}: a list with
#'   \item{table}{a data frame with one row per target: \code{variable},
#'     \code{type} (\code{"selected"} or \code{"screened"}), \code{lasso} (the
#'     randomized lasso coefficient), \code{estimate}, \code{std_error},
#'     \code{naive_lower}, \code{naive_upper}, \code{naive_pvalue},
#'     \code{lower}, \code{upper} (the selective interval) and \code{pvalue}
#'     (the selective two-sided p-value of \eqn{\theta_j = 0}), all on the
#'     original scale of the variables.}
#'   \item{coefficients}{the randomized lasso solution on the original scale.}
#'   \item{lambda, sigma, sigma_method, kappa, tau, level, ridge}{the settings
#'     used.}
#'   \item{selected, screened}{names of the selected and screened-in
#'     variables.}
#'   \item{eta}{a p x (number of targets) matrix: target k is
#'     \code{eta[, k]}' X_c' E[y] with X_c the centred (and, with
#'     \code{standardize = TRUE}, scaled) design; see
#'     \code{\link{selection_targets}}.}
#'   \item{solver}{the solver used, its iterations and the largest KKT
#'     violation after the polish.}
#'   Methods: \code{print}, \code{summary}, \code{confint}, \code{as.data.frame},
#'   \code{plot}.
#'
#' @references Reid, S., Tibshirani, R. and Friedman, J. (2016). A study of
#'   error variance estimation in lasso regression. Statistica Sinica 26,
#'   35-67.
#' @seealso \code{\link{selection_targets}} for the true values of the
#'   targets in a simulation.
#' @examples
#' fit <- selective_lasso(mtcars[, -1], mtcars$mpg, standardize = TRUE, seed = 1)
#' fit
#' confint(fit)
#' as.data.frame(fit)
#'
#' set.seed(2)
#' X <- matrix(rnorm(100 * 200), 100)
#' y <- X[, 1:3] %*% c(1, -1, 0.8) + rnorm(100)
#' sim <- selective_lasso(X, y, sigma = 1, seed = 3, screen = list(top_k = 2))
#' summary(sim)
#' @export
selective_lasso <- function(X, y, lambda = NULL, sigma = NULL, kappa = 1, tau = NULL,
                            penalty_factor = NULL, lower = -Inf, upper = Inf,
                            standardize = FALSE, screen = NULL, level = 0.95,
                            seed = NULL, ridge = 1e-6, solver = c("glmnet", "operator"),
                            n_grid = 1000L, width = 10, progress = TRUE) {
  call <- match.call()
  X <- check_design(X)
  n <- nrow(X)
  p <- ncol(X)
  y <- check_response(y, n)
  lambda <- check_positive(lambda, "lambda", null_ok = TRUE)
  sigma <- check_positive(sigma, "sigma", null_ok = TRUE)
  kappa <- check_positive(kappa, "kappa", min = 0)
  if (kappa < 0.001) arg_error("`kappa` must be at least 0.001, not ", format(kappa))
  tau <- check_positive(tau, "tau", null_ok = TRUE)
  D <- check_penalty_factor(penalty_factor, p)
  lower <- check_bound(lower, p, "lower", -1)
  upper <- check_bound(upper, p, "upper", 1)
  standardize <- check_flag(standardize, "standardize")
  screen <- check_screen(screen, p)
  level <- check_level(level)
  seed <- check_seed(seed)
  ridge <- check_positive(ridge, "ridge")
  solver <- match.arg(solver)
  n_grid <- check_positive(n_grid, "n_grid", min = 1)
  width <- check_positive(width, "width")
  progress <- check_flag(progress, "progress")

  # Centring removes the intercept: with centred columns Xᵀy = Xᵀ(y − ȳ), so
  # Z = Xᵀy has covariance σ²·XᵀX exactly.
  x_center <- colMeans(X)
  Xc <- sweep(X, 2, x_center)
  x_scale <- if (standardize) sqrt(colMeans(Xc^2)) else rep(1, p)
  constant <- x_scale <= 0 | sqrt(colSums(Xc^2)) <= 1e-12 * sqrt(n) * pmax(1, abs(x_center))
  if (any(constant)) {
    arg_error("`X` has constant column(s): ", paste(colnames(X)[constant], collapse = ", "))
  }
  if (standardize) Xc <- sweep(Xc, 2, x_scale, "/")
  yc <- y - mean(y)

  if (!is.null(seed)) {
    old_seed <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
    on.exit(restore_seed(old_seed), add = TRUE)
    set.seed(seed)
  }
  sigma_method <- "given"
  if (is.null(sigma)) {
    est <- estimate_sigma(Xc, yc)
    sigma <- est$sigma
    if (!is.finite(sigma) || sigma <= 0) {
      stop("cannot estimate `sigma`: the ", est$method, " are all zero; give `sigma`", call. = FALSE)
    }
    sigma_method <- est$method
  }

  col_ss <- colSums(Xc^2)
  eps <- ridge * mean(col_ss)
  Z <- drop(crossprod(Xc, yc))
  if (is.null(tau)) {
    xi <- stats::rnorm(n, sd = sqrt(kappa) * sigma)
    omega <- drop(crossprod(Xc, xi))
    y_noisy <- yc + xi
    score_var <- (1 + kappa) * sigma^2 * col_ss
  } else {
    omega <- stats::rnorm(p, sd = tau)
    y_noisy <- NULL
    score_var <- sigma^2 * col_ss + tau^2
  }
  Z_noisy <- Z + omega
  if (is.null(lambda)) lambda <- sqrt(2 * log(max(p, 2))) * sqrt(mean(score_var)) / n
  pen <- n * lambda * D

  problem <- list(X = Xc, y = yc, y_noisy = y_noisy, omega = omega, Z_noisy = Z_noisy,
                  lambda = lambda, penalty_factor = D, pen = pen, eps = eps,
                  lower = lower, upper = upper)
  sol <- solve_randomized_lasso(problem, solver)

  fit <- selection_inference(problem, sol, Z, sigma, kappa, tau, screen, level,
                             n_grid, width, progress)
  table <- fit$table
  scale_of <- x_scale[match(table$variable, colnames(X))]
  for (col in c("lasso", "estimate", "std_error", "naive_lower", "naive_upper", "lower", "upper")) {
    table[[col]] <- table[[col]] / scale_of
  }
  eta <- fit$eta
  if (ncol(eta)) eta <- sweep(eta, 2, scale_of, "/")
  if (!nrow(table)) {
    message("The randomized lasso selected no variable at lambda = ", signif(lambda, 4),
            "; the table is empty.")
  }
  coefficients <- stats::setNames(sol$beta / x_scale, colnames(X))
  structure(list(
    table = table,
    coefficients = coefficients,
    selected = colnames(X)[fit$E + 1L],
    screened = colnames(X)[fit$screened + 1L],
    lambda = lambda, sigma = sigma, sigma_method = sigma_method,
    kappa = if (is.null(tau)) kappa else NA_real_, tau = if (is.null(tau)) NA_real_ else tau,
    level = level, ridge = ridge, standardize = standardize,
    screen = screen, n = n, p = p,
    x_center = x_center, x_scale = x_scale, x_sd = sqrt(colMeans(sweep(X, 2, x_center)^2)),
    eta = eta,
    solver = list(name = solver, iterations = sol$iterations, polish_rounds = sol$rounds,
                  kkt_violation = sol$kkt),
    families = fit$families,
    call = call
  ), class = "selective_lasso")
}

restore_seed <- function(old_seed) {
  if (is.null(old_seed)) {
    if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old_seed, envir = globalenv())
  }
}

# Noise level of y from centred (and possibly scaled) X and centred y; the
# centring used one degree of freedom.
estimate_sigma <- function(X, y) {
  n <- nrow(X)
  p <- ncol(X)
  if (n >= 2 * (p + 1) && n - p - 1 >= 10) {
    decomposition <- qr(X)
    residual <- qr.resid(decomposition, y)
    return(list(sigma = sqrt(sum(residual^2) / (n - 1 - decomposition$rank)),
                method = "least squares residuals"))
  }
  foldid <- sample(rep_len(seq_len(10), n))
  cv <- glmnet::cv.glmnet(X, y, foldid = foldid, intercept = FALSE, standardize = FALSE)
  beta <- as.numeric(stats::coef(cv, s = "lambda.min"))[-1]
  df <- n - 1 - sum(beta != 0)
  if (df < 1) stop("cannot estimate `sigma`: the cross-validated lasso fits the data exactly; give `sigma`",
                   call. = FALSE)
  residual <- y - drop(X %*% beta)
  list(sigma = sqrt(sum(residual^2) / df), method = "cross-validated lasso residuals")
}

# Builds the selection event of the polished solution, optionally screens,
# and runs inference for every target. Works on the centred (and scaled)
# variables; positions are 0-based like the module's.
selection_inference <- function(problem, sol, Z, sigma, kappa, tau, screen, level,
                                n_grid, width, progress) {
  X <- problem$X
  n <- nrow(X)
  p <- ncol(X)
  beta <- sol$beta
  G <- sol$gradient
  Q <- new(LinearOp, X, rep(1, n), rep(problem$eps, p))
  Sigma <- new(LinearOp, X, rep(sigma^2, n), rep(0, p))
  # The classification tolerance must be below every active coefficient and
  # every distance of an active coefficient to its bound, and far above the
  # KKT accuracy of the polished solution.
  active <- beta != 0 & beta > problem$lower & beta < problem$upper
  gaps <- c(abs(beta[active]), (beta - problem$lower)[active], (problem$upper - beta)[active])
  tol <- min(1e-6, gaps / 2)
  finite_or_empty <- function(v) if (all(is.infinite(v))) numeric(0) else v
  event <- lasso_post_selection_constraints(beta, G, Q, problem$pen,
                                            finite_or_empty(problem$lower),
                                            finite_or_empty(problem$upper), tol)
  Z_noisy <- problem$Z_noisy
  coords <- selection_coordinates_cpp(event$score, Z_noisy, beta, G, Q$diagonal())
  A <- event$A
  b <- event$b
  screened <- integer(0)
  if (!is.null(screen)) {
    # The screening threshold is given on the scale of lambda; the inactive
    # scores of the module are n times larger.
    selection <- screened_selection_cpp(A, b, coords, G, Z_noisy, n * screen$threshold,
                                        screen$top_k, screen$conditioning)
    A <- selection$A()
    b <- selection$b()
    screened <- selection$screened()
  }
  violation <- max(c(0, A$multiply(Z_noisy) - b))
  if (violation > 1e-6 * max(1, abs(b))) {
    stop("internal error: the randomized data violate their own selection event by ",
         signif(violation, 3), call. = FALSE)
  }
  if (is.null(tau)) {
    constraints <- new(AffineConstraints, Z, Z_noisy, Sigma, NULL, kappa)
  } else {
    noise <- new(LinearOp, matrix(0, 0, p), numeric(0), rep(tau^2, p))
    constraints <- new(AffineConstraints, Z, Z_noisy, Sigma, noise)
  }

  E <- event$E
  m <- length(E)
  targets <- c(lapply(seq_len(m), function(k) {
    coords$estimand(replace(numeric(m), k, 1), numeric(0), "refit")$eta
  }), lapply(screened, function(j) coords$inactive_coef(j, "refit")$eta))
  variables <- c(E, screened)
  results <- vector("list", length(targets))
  if (progress && length(targets)) {
    bar <- cli::cli_progress_bar("Selective inference", total = length(targets), clear = TRUE)
  }
  for (k in seq_along(targets)) {
    results[[k]] <- infer_target(constraints, targets[[k]], A, b, level, width, n_grid)
    if (progress) cli::cli_progress_update(id = bar)
  }
  if (progress && length(targets)) cli::cli_progress_done(id = bar)

  pick <- function(name, i = NULL) {
    vapply(results, function(r) if (is.null(i)) r[[name]] else r[[name]][i], numeric(1))
  }
  table <- data.frame(
    variable = colnames(X)[variables + 1L],
    type = rep(c("selected", "screened"), c(m, length(screened))),
    lasso = beta[variables + 1L],
    estimate = pick("estimate"),
    std_error = pick("sd"),
    naive_lower = pick("naive", 1),
    naive_upper = pick("naive", 2),
    naive_pvalue = pick("naive_pvalue"),
    lower = pick("selective", 1),
    upper = pick("selective", 2),
    pvalue = pick("pvalue"),
    stringsAsFactors = FALSE
  )
  eta <- matrix(as.numeric(unlist(targets)), nrow = p, ncol = length(targets))
  list(table = table, eta = eta, E = E, screened = screened,
       families = lapply(results, `[[`, "family"))
}

#' True values of the targets of a selective lasso fit
#'
#' Each target of \code{\link{selective_lasso}} is a linear function of the
#' mean of \code{y}: the coefficient of a variable in the least-squares refit
#' on the selected variables (plus, for a screened-in variable, itself). Given
#' the true mean vector, for instance in a simulation, this returns the values
#' the intervals of the fit aim to cover, on the original scale.
#'
#' @param object a \code{"selective_lasso"} fit.
#' @param mean the mean of \code{y}, a numeric vector of length n (the
#'   number of rows of the design the fit was made on), for example
#'   \code{X \%*\% beta}.
#' @param X the design matrix of the fit.
#' @return A named numeric vector, one value per row of the fit's table.
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(60 * 5), 60)
#' mu <- drop(X %*% c(2, 0, 0, -1, 0))
#' fit <- selective_lasso(X, mu + rnorm(60), sigma = 1, seed = 2)
#' cbind(fit$table[, c("variable", "lower", "upper")], target = selection_targets(fit, mu, X))
#' @export
selection_targets <- function(object, mean, X) {
  if (!inherits(object, "selective_lasso")) arg_error("`object` must be a selective_lasso fit")
  X <- check_design(X)
  if (nrow(X) != object$n || ncol(X) != object$p) {
    arg_error("`X` is ", nrow(X), " x ", ncol(X), " but the fit was made on an ",
              object$n, " x ", object$p, " design")
  }
  mean <- check_response(mean, nrow(X))
  Xc <- sweep(X, 2, object$x_center)
  Xc <- sweep(Xc, 2, object$x_scale, "/")
  stats::setNames(drop(crossprod(object$eta, crossprod(Xc, mean))), object$table$variable)
}
