test_that("bad input is refused with an error that names the argument", {
  set.seed(1)
  X <- matrix(rnorm(60), 20, 3)
  y <- rnorm(20)
  X_na <- X
  X_na[4, 2] <- NA
  y_na <- replace(y, 7, NA)
  X_const <- cbind(X, 5)
  cases <- list(
    list(list(x = X, y = y[-1]), "`y` has length 19 but `x` has 20 rows"),
    list(list(x = X_na, y = y), "`x` contains NA or NaN (first at row 4, column 2)"),
    list(list(x = X, y = y_na), "`y` contains NA or NaN (first at position 7)"),
    list(list(x = X, y = rep(2, 20)), "`y` is constant"),
    list(list(x = letters, y = y), "`x` must be a numeric matrix"),
    list(list(x = data.frame(a = letters[1:20], b = y), y = y), "`x` must be numeric; column(s) a"),
    list(list(x = X[1:2, ], y = y[1:2]), "`x` must have at least 3 rows"),
    list(list(x = X_const, y = y), "`x` has constant column(s) (no variation beyond rounding): X4"),
    list(list(x = X, y = y, sigma = -1), "`sigma` must be positive"),
    list(list(x = X, y = y, sigma = 0), "`sigma` must be positive"),
    list(list(x = X, y = y, lambda = 0), "`lambda` must be positive"),
    list(list(x = X, y = y, lambda = c(0.1, 0.2)), "`lambda` must be a single finite number"),
    list(list(x = X, y = y, lambda = NA_real_), "`lambda` must be a single finite number"),
    list(list(x = X, y = y, seed = "a"), "`seed` must be a single number"),
    list(list(x = X, y = y, seed = 1:2), "`seed` must be a single number"),
    list(list(x = X, y = y, kappa = 1e-4), "`kappa` must be at least 0.001"),
    list(list(x = X, y = y, tau = 0), "`tau` must be positive"),
    list(list(x = X, y = y, level = 1), "`level` must be a single number strictly between 0 and 1"),
    list(list(x = X, y = y, penalty.factor = c(1, 1)), "`penalty.factor` must have one value per column of `x` (3), not 2"),
    list(list(x = X, y = y, penalty.factor = c(TRUE, FALSE, TRUE)), "`penalty.factor` must be a numeric vector, not logical"),
    list(list(x = X, y = y, penalty.factor = c(X1 = 1, X2 = 2, Z = 1)), "a named `penalty.factor` must name every column of `x` once; not columns of `x`: Z; missing: X3"),
    list(list(x = X, y = y, penalty.factor = c(1, -1, 1)), "`penalty.factor` must be finite and non-negative"),
    list(list(x = X, y = y, lower.limits = 1), "`lower.limits` must be non-positive"),
    list(list(x = X, y = y, upper.limits = c(1, 2)), "`upper.limits` must be a number or a numeric vector with one value per column of `x` (3)"),
    list(list(x = X, y = y, n_grid = 1.5), "`n_grid` must be a single whole number from 100 to 1e6"),
    list(list(x = X, y = y, width = 1e6), "`width` must be a single number from 5 to 100"),
    list(list(x = X, y = y, width = 0.01), "`width` must be a single number from 5 to 100"),
    list(list(x = X, y = y, width = 100, n_grid = 200), "`n_grid` = 200 is too coarse for `width` = 100: use at least 1001 points"),
    list(list(x = y ~ X, y = y), "give either a formula or `x` and `y`, not both"),
    list(list(x = X, y = y, data = data.frame(a = 1)), "`data` is used only with a formula"),
    list(list(x = X, y = y, screen = list(threshold = 1, top_k = 2)), "`screen` must give exactly one of `threshold` and `top_k`"),
    list(list(x = X, y = y, screen = list(top_k = 0)), "`screen$top_k` must be a single whole number of at least 1"),
    list(list(x = X, y = y, screen = list(top_k = 1, conditioning = "first-dropped")), "`screen$conditioning` must be"),
    list(list(x = X, y = y, standardize = NA), "`standardize` must be TRUE or FALSE")
  )
  for (cs in cases) {
    expect_error(do.call(selective_lasso, cs[[1]]), cs[[2]], fixed = TRUE,
                 class = "dorvemat_argument_error", label = cs[[2]])
  }
})

test_that("a seed makes the fit reproducible and leaves the session's random stream alone", {
  m <- sparse_model(40, 6)
  set.seed(99)
  before <- runif(1)
  set.seed(99)
  a <- selective_lasso(m$X, m$y, sigma = 1, seed = 7, progress = FALSE)
  after <- runif(1)
  b <- selective_lasso(m$X, m$y, sigma = 1, seed = 7, progress = FALSE)
  expect_identical(before, after)
  expect_identical(a$table, b$table)
})
