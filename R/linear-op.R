#' Matrix-free linear operators
#'
#' \code{LinearOp} is the R handle of a linear operator of the native library.
#' Every matrix that may be large (a design matrix, a Hessian, a covariance, a
#' constraint matrix) is passed around as an operator, and an ordinary numeric
#' matrix is accepted wherever an operator is expected.
#'
#' \describe{
#'   \item{\code{new(LinearOp, X)}}{the dense operator holding a copy of the
#'     numeric matrix \code{X} (integer and logical matrices are coerced to
#'     double). Its stored diagonal is \code{diag(X)} when \code{X} is square
#'     and not empty, and empty otherwise.}
#' }
#'
#' Methods: \code{$multiply(x)} gives \eqn{A x}, \code{$multiply_transpose(y)}
#' gives \eqn{A^T y}; both check the length of their argument.
#' \code{$rows()} and \code{$cols()} give the shape, \code{$diagonal()} the
#' stored diagonal (possibly empty) and \code{$to_dense()} the dense matrix,
#' built column by column from products with the unit vectors.
#'
#' @name LinearOp
#' @aliases Rcpp_LinearOp-class
#' @examples
#' X <- matrix(c(2, 1, 0, 3), 2)
#' A <- new(LinearOp, X)
#' A$multiply(c(1, 1))
#' A$multiply_transpose(c(1, 0))
#' A$diagonal()
#' all.equal(A$to_dense(), X)
#' @export LinearOp
NULL
