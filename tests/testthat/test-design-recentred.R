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
    expect_equal(original$center(), center)
    expect_equal(original$gram(w, 0)$diagonal(), before)
  }
  design <- new(DesignCpp, dense, numeric(6), rep(1, 6))
  expect_error(dorvemat:::design_recentred(design, numeric(5)), "center")
  expect_error(dorvemat:::design_recentred(design, c(NA, numeric(5))), "center")
})
