test_that("bad input is refused with an error that names the argument", {
  set.seed(1)
  X <- matrix(rnorm(60), 20, 3)
  y <- rnorm(20)
  X_na <- X
  X_na[4, 2] <- NA
  y_na <- replace(y, 7, NA)
  X_const <- cbind(X, 5)
  cases <- list(
    list(list(X = X, y = y[-1]), "`y` has length 19 but `X` has 20 rows"),
    list(list(X = X_na, y = y), "`X` contains NA or NaN (first at row 4, column 2)"),
    list(list(X = X, y = y_na), "`y` contains NA or NaN (first at position 7)"),
    list(list(X = X, y = rep(2, 20)), "`y` is constant"),
    list(list(X = letters, y = y), "`X` must be a numeric matrix"),
    list(list(X = data.frame(a = letters[1:20], b = y), y = y), "`X` must be numeric; column(s) a"),
    list(list(X = X[1:2, ], y = y[1:2]), "`X` must have at least 3 rows"),
    list(list(X = X_const, y = y), "`X` has constant column(s): X4"),
    list(list(X = X, y = y, sigma = -1), "`sigma` must be positive"),
    list(list(X = X, y = y, sigma = 0), "`sigma` must be positive"),
    list(list(X = X, y = y, lambda = 0), "`lambda` must be positive"),
    list(list(X = X, y = y, lambda = c(0.1, 0.2)), "`lambda` must be a single finite number"),
    list(list(X = X, y = y, lambda = NA_real_), "`lambda` must be a single finite number"),
    list(list(X = X, y = y, seed = "a"), "`seed` must be a single number"),
    list(list(X = X, y = y, seed = 1:2), "`seed` must be a single number"),
    list(list(X = X, y = y, kappa = 1e-4), "`kappa` must be at least 0.001"),
    list(list(X = X, y = y, tau = 0), "`tau` must be positive"),
    list(list(X = X, y = y, level = 1), "`level` must be a single number strictly between 0 and 1"),
    list(list(X = X, y = y, penalty_factor = c(1, 1)), "`penalty_factor` must be a numeric vector of length ncol(X) = 3"),
    list(list(X = X, y = y, penalty_factor = c(1, -1, 1)), "`penalty_factor` must be finite and non-negative"),
    list(list(X = X, y = y, lower = 1), "`lower` must be non-positive"),
    list(list(X = X, y = y, upper = c(1, 2)), "`upper` must be a number or a numeric vector of length ncol(X) = 3"),
    list(list(X = X, y = y, screen = list(threshold = 1, top_k = 2)), "`screen` must give exactly one of `threshold` and `top_k`"),
    list(list(X = X, y = y, screen = list(top_k = 0)), "`screen$top_k` must be a single whole number of at least 1"),
    list(list(X = X, y = y, screen = list(top_k = 1, conditioning = "first-dropped")), "`screen$conditioning` must be"),
    list(list(X = X, y = y, standardize = NA), "`standardize` must be TRUE or FALSE")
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
