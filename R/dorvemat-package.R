#' dorvemat: selective inference after the randomized lasso
#'
#' The package's numerical core is a C++ library of matrix-free linear
#' operators, constraint sets and conditional families, reached through the
#' Rcpp module \code{dorvemat_cpp}. Its classes are exported as Rcpp class
#' generators: create objects with \code{new()}, for example
#' \code{new(LinearOp, X)}.
#'
#' @useDynLib dorvemat, .registration = TRUE
#' @import methods Rcpp
#' @keywords internal
"_PACKAGE"

Rcpp::loadModule("dorvemat_cpp", TRUE)
