#' @name dorvemat-low-level
#' @rdname dorvemat-low-level
#' @section AffineConstraints (the Gaussian model of a randomized selection):
#' \code{AffineConstraints} holds the model on which inference after a
#' randomized selection is carried out: an observed Gaussian vector \code{Z}
#' with covariance \code{Sigma}, and the randomized vector \code{Z_noisy} =
#' \code{Z} + \eqn{\omega} on which the selection was made, where the noise
#' \eqn{\omega} is independent of \code{Z} and has covariance \code{Q_noise}
#' or, when \code{Q_noise} is \code{NULL}, \code{scalar_noise * Sigma}. The
#' selection event \eqn{\{A Z_{noisy} \le b\}} is not stored; it is handed to
#' \code{get_interval} of the contrast (see \code{\link{AffineConstraintsContrast}}).
#'
#' \describe{
#'   \item{\code{new(AffineConstraints, Z, Z_noisy, Sigma, Q_noise, scalar_noise)}}{
#'     \code{Z} and \code{Z_noisy} are numeric vectors of one length n;
#'     \code{Sigma} is an n x n numeric matrix or \code{\link{LinearOp}};
#'     \code{Q_noise} is \code{NULL}, an n x n numeric matrix or a
#'     \code{LinearOp}; \code{scalar_noise} is a number, used only when
#'     \code{Q_noise} is \code{NULL}. Mismatched sizes are refused.}
#'   \item{\code{new(AffineConstraints, Z, Z_noisy, Sigma, Q_noise)}}{the
#'     same without \code{scalar_noise} (taken as \code{NaN}): a model without
#'     \code{Q_noise} then refuses every solve.}
#' }
#'
#' Methods:
#' \describe{
#'   \item{\code{$solve_contrast(v)}}{\eqn{Q^{-1} \Sigma v} for the noise
#'     covariance Q. A \code{Q_noise} held as a dense matrix (an R matrix, or
#'     \code{new(LinearOp, X)}) is solved by a column-pivoting QR
#'     factorisation; any other operator by matrix-free conjugate gradients
#'     (relative residual down to machine precision within \eqn{2n} steps,
#'     else the error "Conjugate Gradient did not converge in
#'     solve_contrast"; the system is solved in standard units, so the
#'     scale of \code{Q_noise} and of the right-hand side does not matter). Without \code{Q_noise} the result is
#'     \code{v / max(scalar_noise, 0.001)}, and \code{scalar_noise} must be
#'     positive.}
#'   \item{\code{$compute_contrast(v)}}{the decomposition of the estimator
#'     \eqn{v^T Z}, as a new \code{AffineConstraintsContrast}. A contrast
#'     without variance, \eqn{v^T \Sigma v} at or below \eqn{10^{-12}} of
#'     the scale of \code{Sigma} times \eqn{\|v\|^2} (a zero \code{v}, or
#'     one in the null space of \code{Sigma}), estimates nothing and is
#'     refused with an error naming \code{v}; so is one without variance
#'     under the noise.}
#'   \item{\code{$compute_covariance_contrast(theta_hat, variance, score_cov)}}{the
#'     decomposition of an estimator given by its value, its (positive)
#'     variance and its covariance \code{score_cov} with \code{Z} (a non-zero
#'     vector of length n). Needs \code{Q_noise}.}
#' }
#'
#' @aliases AffineConstraints Rcpp_AffineConstraints-class
#' @examples
#' # AffineConstraints
#' set.seed(1)
#' Sigma <- diag(3)
#' Z <- rnorm(3)
#' Z_noisy <- Z + rnorm(3, sd = 0.5)
#' model <- new(AffineConstraints, Z, Z_noisy, Sigma, 0.25 * diag(3), NaN)
#' model$solve_contrast(c(1, 0, 0))
#' contrast <- model$compute_contrast(c(1, 0, 0))
#' contrast$theta_hat
#' # the same model with the noise covariance given as a multiple of Sigma
#' scalar <- new(AffineConstraints, Z, Z_noisy, Sigma, NULL, 0.25)
#' scalar$solve_contrast(c(1, 0, 0))
#' @export AffineConstraints
NULL

#' @name dorvemat-low-level
#' @rdname dorvemat-low-level
#' @section AffineConstraintsContrast (an estimator decomposed under a randomized selection):
#' An \code{AffineConstraintsContrast} is returned by the methods
#' \code{compute_contrast} and \code{compute_covariance_contrast} of
#' \code{\link{AffineConstraints}}; it cannot be created with \code{new}. It
#' splits the randomized data into a part along the estimator
#' \eqn{\hat\theta}, a part along the noise statistic
#' \eqn{\bar\theta = c^T \omega} and two nuisance remainders:
#' \deqn{Z_{noisy} = \gamma \hat\theta + n_o + \bar\gamma \bar\theta + \bar n_o.}
#' The splitting estimator \eqn{\hat\theta - \bar\theta} is uncorrelated with
#' \code{Z_noisy}.
#'
#' Fields, all readable and assignable: \code{gamma}, \code{c},
#' \code{bar_gamma}, \code{n_o}, \code{bar_n_o} (numeric vectors) and
#' \code{bar_s}, \code{theta_hat}, \code{bar_theta},
#' \code{splitting_variance}, \code{splitting_estimator},
#' \code{naive_variance} (numbers).
#'
#' Method \code{$get_interval(t, A, b)}: for the selection event
#' \eqn{\{A Z_{noisy} \le b\}} with \eqn{\hat\theta = t} and the nuisance
#' parts fixed, the interval \code{c(lower, upper)} of \eqn{\bar\theta}
#' allowed by the event; \code{c(-Inf, Inf)} when \code{A} has no rows and
#' \code{c(NaN, NaN)} when no value satisfies the constraints. \code{A} is a
#' numeric matrix or \code{\link{LinearOp}} with as many columns as the
#' contrast's vectors have entries, \code{b} a numeric vector with as many
#' entries as \code{A} has rows. The interval reads the current values of
#' \code{gamma}, \code{bar_gamma}, \code{n_o} and \code{bar_n_o}.
#'
#' @aliases AffineConstraintsContrast Rcpp_AffineConstraintsContrast-class
#' @examples
#' # AffineConstraintsContrast
#' set.seed(2)
#' Z <- rnorm(3)
#' Z_noisy <- Z + rnorm(3)
#' model <- new(AffineConstraints, Z, Z_noisy, diag(3), diag(3), NaN)
#' contrast <- model$compute_contrast(c(1, 1, 0))
#' parts <- contrast$gamma * contrast$theta_hat + contrast$n_o +
#'   contrast$bar_gamma * contrast$bar_theta + contrast$bar_n_o
#' all.equal(parts, Z_noisy)
#' # the event {Z_noisy[1] <= 1, -Z_noisy[2] <= 0} at theta_hat = 0
#' A <- rbind(c(1, 0, 0), c(0, -1, 0))
#' contrast$get_interval(0, A, c(1, 0))
#' @export AffineConstraintsContrast
NULL

#' @name dorvemat-low-level
#' @rdname dorvemat-low-level
#' @section TruncatedGaussian (a closed-form truncated Gaussian weight):
#' \code{new(TruncatedGaussian, mu, sigma, noise_sd, lower, upper, observed,
#' slope)} builds, from seven numbers, the weight function
#' \deqn{w(x) = \Phi((upper - slope \cdot x) / noise\_sd) -
#'   \Phi((lower - slope \cdot x) / noise\_sd),}
#' the probability that \eqn{slope \cdot x + \epsilon} with
#' \eqn{\epsilon \sim N(0, noise\_sd^2)} falls between \code{lower} and
#' \code{upper}. The first, second and sixth numbers are kept but do not
#' enter the weight. Method \code{$weight(x)} evaluates it for each entry of
#' a numeric vector.
#'
#' The weight is a probability: \code{noise_sd} must be non-negative, and
#' \code{lower}, \code{upper} and \code{slope} must not be \code{NaN}
#' (each is refused by name otherwise). Limits given in reverse order
#' (\code{lower > upper}) describe the empty event, whose weight is 0.
#'
#' @aliases TruncatedGaussian Rcpp_TruncatedGaussian-class
#' @examples
#' # TruncatedGaussian
#' tg <- new(TruncatedGaussian, 0, 1, 1, -Inf, 0, 0, 1)
#' tg$weight(c(-1, 0, 1))
#' pnorm(-c(-1, 0, 1))
#' @export TruncatedGaussian
NULL
