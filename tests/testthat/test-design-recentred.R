# A design re-centred as a view (each Newton step of a weighted fit centres
# the design in the metric of its working weights): the same x in place, the
# same scale, a new centre; its products equal those of a design made afresh
# with that centre, for dense and sparse x, and the original is untouched.

test_that("a re-centred design is the design made afresh at the new centre", {
  set.seed(1)
  dense <- matrix(stats::rnorm(40 * 6), 40, 6)
  sparse <- Matrix::rsparsematrix(40, 6, 0.3)
  for (x in list(dense, sparse)) {
    center <- stats::rnorm(6)
    scale <- stats::runif(6, 0.5, 2)
    moved <- stats::rnorm(6)
    original <- new(DesignCpp, x, center, scale)
    # Products before the move fill the original's kept sums, which belong
    # to its own centre.
    w <- stats::runif(40)
    before <- original$gram(w, 0)$diagonal()
    view <- dorvemat:::design_recentred(original, moved)
    fresh <- new(DesignCpp, x, moved, scale)
    v <- stats::rnorm(6)
    u <- stats::rnorm(40)
    expect_equal(view$center(), moved)
    expect_equal(view$scale(), scale)
    expect_equal(view$multiply(v), fresh$multiply(v), tolerance = 1e-14)
    expect_equal(view$multiply_transpose(u), fresh$multiply_transpose(u), tolerance = 1e-14)
    expect_equal(view$columns(c(0L, 4L)), fresh$columns(c(0L, 4L)), tolerance = 1e-14)
    expect_equal(view$gram(w, 0.1)$multiply(v), fresh$gram(w, 0.1)$multiply(v), tolerance = 1e-12)
    expect_equal(view$gram(w, 0)$diagonal(), fresh$gram(w, 0)$diagonal(), tolerance = 1e-12)
    # An unweighted solve reads the column sums of x, which the view shares
    # with the original (kept by the solve below it), and its own squares.
    z <- fresh$multiply_transpose(u)
    dorvemat:::lasso_cd(original, z, 0.5)
    expect_equal(dorvemat:::lasso_cd(dorvemat:::design_recentred(original, moved), z, 0.5)$beta,
                 dorvemat:::lasso_cd(fresh, z, 0.5)$beta, tolerance = 1e-12)
    expect_equal(original$center(), center)
    expect_equal(original$gram(w, 0)$diagonal(), before)
  }
  design <- new(DesignCpp, dense, numeric(6), rep(1, 6))
  expect_error(dorvemat:::design_recentred(design, numeric(5)), "center")
  expect_error(dorvemat:::design_recentred(design, c(NA, numeric(5))), "center")
})

test_that("the workflow's plain design handle computes what DesignCpp does, and refuses other pointers", {
  set.seed(3)
  dense <- matrix(rnorm(40), 8)
  dense[2, 3] <- 0
  designs <- list(dense = dense, sparse = Matrix::Matrix(dense * (abs(dense) > 0.7), sparse = TRUE))
  for (kind in names(designs)) {
    x <- designs[[kind]]
    center <- c(0.3, -1, 2, 0, 0.5)
    scale <- c(1, 2, 0.5, 3, 1.5)
    plain <- dorvemat:::design_handle(x, center, scale)
    object <- new(DesignCpp, x, center, scale)
    v <- c(1, 0, -2, 0.5, 0)
    u <- rnorm(8)
    expect_identical(plain$multiply(v), object$multiply(v), info = kind)
    expect_identical(plain$multiply_transpose(u), object$multiply_transpose(u), info = kind)
    expect_identical(plain$multiply_transpose_block(cbind(u, 1)), object$multiply_transpose_block(cbind(u, 1)),
                     info = kind)
    expect_identical(plain$columns(c(4, 0)), object$columns(c(4, 0)), info = kind)
    expect_identical(plain$gram(u^2, 0.1)$to_dense(), object$gram(u^2, 0.1)$to_dense(), info = kind)
    expect_identical(c(plain$rows(), plain$cols()), c(object$rows(), object$cols()), info = kind)
    # The native entries take either kind, and a re-centred plain design stays plain.
    fit <- function(design) dorvemat:::lasso_cd(design, design$multiply_transpose(u), 0.1)$beta
    expect_identical(fit(plain), fit(object), info = kind)
    moved <- dorvemat:::recentred_design(plain, center + 1)
    expect_s3_class(moved, "dorvemat_design")
    expect_identical(moved$multiply(v), dorvemat:::design_recentred(object, center + 1)$multiply(v), info = kind)
  }
  # An external pointer that is not a design's is refused, not read.
  expect_error(dorvemat:::design_multiply(methods::new("externalptr"), 1), "expected a design handle")
  expect_error(dorvemat:::lasso_cd(list(1), 1, 1), "expected an object of class Rcpp_DesignCpp")
})
