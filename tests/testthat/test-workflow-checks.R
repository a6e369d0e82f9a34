test_that("bad input is refused with an error that names the argument", {
  set.seed(1)
  X <- matrix(rnorm(60), 20, 3)
  y <- rnorm(20)
  X_na <- X
  X_na[4, 2] <- NA
  y_na <- replace(y, 7, NA)
  X_const <- cbind(X, 5)
  counts <- rpois(20, 3) + 1
  # Sparse matrices whose slots contradict each other, as new() or `@<-`
  # can leave them: the last column pointer beyond the row indices, and row
  # indices out of order within a column.
  S <- Matrix::sparseMatrix(i = c(1, 4, 2, 9, 3, 5), j = c(1, 1, 2, 2, 3, 3), x = 1:6, dims = c(20, 3))
  S_short <- S
  S_short@p[4] <- S_short@p[4] + 2L
  S_unsorted <- S
  S_unsorted@i[1:2] <- S_unsorted@i[2:1]
  S_na <- S
  S_na@x[2] <- NA
  X_wide <- matrix(rnorm(20 * 3000), 20)
  cases <- list(
    list(list(x = X, y = y[-1]), "`y` has length 19 but `x` has 20 rows"),
    list(list(x = X_na, y = y), "`x` contains NA or NaN (first at row 4, column 2)"),
    list(list(x = X, y = y_na), "`y` contains NA or NaN (first at position 7)"),
    list(list(x = X, y = rep(2, 20)), "`y` is constant"),
    list(list(x = letters, y = y), "`x` must be a numeric matrix"),
    list(list(x = data.frame(a = letters[1:20], b = y), y = y), "`x` must be numeric; column(s) a"),
    list(list(x = X[1:2, ], y = y[1:2]), "`x` must have at least 3 rows"),
    list(list(x = X * 0 + 5, y = y), "`x` has no column that varies: every column is constant or empty"),
    list(list(x = X, y = y, lambda = "lambda.best"),
         "`lambda` must be a positive number, \"lambda.1se\", \"lambda.min\" or a cv.glmnet object, not \"lambda.best\""),
    list(list(x = X, y = y, lambda = c("lambda.min", "lambda.1se")), "`lambda` must be a positive number, \"lambda.1se\""),
    list(list(x = X, y = y, lambda = "lambda.min", nfolds = 2), "`nfolds` must be a whole number from 3 to the number of observations (20)"),
    list(list(x = X, y = y, lambda = 0.1, nfolds = 5), "`nfolds` is used only with lambda = \"lambda.1se\" or \"lambda.min\""),
    list(list(x = X, y = y, lambda = "lambda.1se", tau = 1), "`lambda = \"lambda.1se\"` cross-validates on a randomized copy of y"),
    list(list(x = X, y = counts, family = "poisson", lambda = glmnet::cv.glmnet(X, y, nfolds = 3)),
         "`lambda` is a cv.glmnet object of family \"gaussian\"; the fit is of family \"poisson\""),
    list(list(x = X_const, y = y, penalty.factor = c(X1 = 0, X2 = 0, X3 = 0, X4 = 1)),
         "`penalty.factor` must not be zero for every variable (of the columns of `x` that vary)"),
    list(list(x = X, y = y, sigma = -1), "`sigma` must be positive"),
    list(list(x = X, y = y, sigma = 0), "`sigma` must be positive"),
    list(list(x = X, y = y, lambda = 0), "`lambda` must be positive"),
    list(list(x = X, y = y, lambda = c(0.1, 0.2)), "`lambda` has 2 values: give one lambda"),
    list(list(x = X, y = y, lambda = NA_real_), "`lambda` must be a single finite number"),
    list(list(x = X, y = y, seed = "a"), "`seed` must be a single number"),
    list(list(x = X, y = y, seed = 1:2), "`seed` must be a single number"),
    list(list(x = X, y = y, kappa = 1e-4), "`kappa` must be at least 0.001"),
    list(list(x = X, y = y, tau = 0), "`tau` must be positive"),
    list(list(x = X, y = y, level = 1), "`level` must be a single number strictly between 0 and 1"),
    list(list(x = X, y = y, penalty.factor = c(1, 1)), "`penalty.factor` must have one value per column of `x` (3), not 2"),
    list(list(x = X, y = y, penalty.factor = c(TRUE, FALSE, TRUE)), "`penalty.factor` must be a numeric vector, not logical"),
    list(list(x = X, y = y, penalty.factor = c(X1 = 1, X2 = 2, Z = 1)), "a named `penalty.factor` must name columns of `x`, each once; not columns of `x`: Z"),
    list(list(x = X, y = y, penalty.factor = c(X1 = 1, X1 = 2)), "a named `penalty.factor` must name columns of `x`, each once; named more than once: X1"),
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
    list(list(x = X, y = y, standardize = NA), "`standardize` must be TRUE or FALSE"),
    list(list(x = X, y = y, seed = 1e10), "`seed` must be an integer of size at most 2147483647, not 1e+10"),
    list(list(x = X, y = y, tau = 1e-300), "`tau` must be from "),
    list(list(x = X, y = y, tau = 1e300, sigma = 1), "`tau` must be from "),
    list(list(x = X, y = y, ridge = 1e300), "`ridge` must be at most 1"),
    list(list(x = X, y = y, ridge = 2), "`ridge` must be at most 1"),
    list(list(x = X * 1e-320, y = y), "`x` has column(s) whose values vary by less than 2.2e-308"),
    list(list(x = cbind(X, X[, 1] * 1e-310), y = y), "the smallest normal double), too little to compute with: X4;"),
    list(list(x = X, y = counts * 1e300, family = "poisson"), "`y` has counts above 2^53 (9.01e+15)"),
    list(list(x = S_short, y = y), "`x` is not a valid dgCMatrix: 'i' slot has length less than p[length(p)]"),
    list(list(x = S_unsorted, y = y), "`x` is not a valid dgCMatrix: 'i' slot is not increasing within columns"),
    list(list(x = S_na, y = y), "`x` contains NA or NaN"),
    list(list(x = X, y = y, alpha = 1e-320), "`alpha` must be at least 1e-08, not 9.999889e-321"),
    list(list(x = X, y = y, alpha = 1e-9), "`alpha` must be at least 1e-08, not 1e-09"),
    list(list(x = X, y = y, weights = c(1e100, rep(1, 19))),
         "`weights` puts all the weight on one row (1e+100 at position 1, against 19 for all the others together)"),
    list(list(x = X_wide, y = y, screen = list(top_k = 2000, conditioning = "exact")),
         "`screen$top_k` = 2000 with `conditioning = \"exact\"` conditions on every kept score against every dropped one among 3000 variables: about 8e+09 row operations, past the limit of 1e+09; use `conditioning = \"first_dropped\"` or `top_k` at most 442"),
    list(list(x = X, y = y, combinations = list(X1 = c(X1 = 1, X2 = -1))),
         "`combinations$X1` has the name of a column of `x`: the table would have two rows called X1")
  )
  for (cs in cases) {
    expect_error(do.call(selective_lasso, cs[[1]]), cs[[2]], fixed = TRUE,
                 class = "dorvemat_argument_error", label = cs[[2]])
  }
})

test_that("unnamed columns are called X1, X2, ... as sprintf() writes them, across the widths of the numbers", {
  expect_identical(dorvemat:::column_labels(1001), sprintf("X%d", 1:1001))
  expect_identical(dorvemat:::column_labels(0), character(0))
  x <- matrix(rnorm(30 * 12), 30)
  colnames(x) <- c("a", "", rep(NA, 10))
  expect_identical(dorvemat:::design_names(x), c("a", sprintf("X%d", 2:12)))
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

test_that("the range of `tau` in its message is where fits start and stop, in the units of y", {
  m <- sparse_model(40, 6)
  bounds <- function(y, sigma) {
    message <- tryCatch(selective_lasso(m$X, y, sigma = sigma, tau = 1e-300, progress = FALSE),
                        dorvemat_argument_error = conditionMessage)
    as.numeric(strsplit(sub("^`tau` must be from ([^ ]+) to ([^ ]+) .*", "\\1 \\2", message), " ")[[1]])
  }
  # τ² from 0.001 to 1/ε times the variance of a score, σ²·‖x_j‖² = σ²·n with
  # the columns scaled as the fit scales them (unit standard deviation,
  # divisor n).
  range <- bounds(m$y, 1)
  expect_equal(range, sqrt(c(0.001, 1 / .Machine$double.eps) * nrow(m$X)), tolerance = 1e-2)
  expect_equal(bounds(m$y, 10), 10 * range, tolerance = 1e-2)
  # With σ estimated the range is in the units of y.
  expect_equal(bounds(10 * m$y + 3, NULL) / 10, bounds(m$y, NULL), tolerance = 1e-2)
  fit <- function(tau) suppressMessages(selective_lasso(m$X, m$y, sigma = 1, tau = tau, seed = 1,
                                                          progress = FALSE))
  expect_s3_class(fit(range[1] * 1.01), "selective_lasso")
  expect_s3_class(fit(range[2] / 1.01), "selective_lasso")
  expect_error(fit(range[1] / 1.01), "`tau` must be from", class = "dorvemat_argument_error")
  expect_error(fit(range[2] * 1.01), "`tau` must be from", class = "dorvemat_argument_error")
})

test_that("columns just above the smallest normal double fit as the unscaled ones do", {
  m <- sparse_model(40, 5)
  fit <- function(x) suppressMessages(selective_lasso(x, m$y, seed = 3, progress = FALSE))
  # Most entries are subnormal here; the spread of each column is not.
  small <- fit(m$X * 3e-308)
  ref <- fit(m$X)
  expect_identical(small$selected, ref$selected)
  expect_equal(small$table$lower * 3e-308, ref$table$lower, tolerance = 1e-10)
})

test_that("exact top-k screening is refused by its cost only where the cost is past the bound", {
  # 2k²(p − k) row operations: rises with k up to 2p/3 and falls after it,
  # where few variables are dropped.
  accepted <- list(c(442, 3000), c(2999, 3000), c(3000, 3000), c(50, 1e5))
  for (case in accepted) {
    screen <- dorvemat:::check_screen(list(top_k = case[1], conditioning = "exact"), case[2])
    expect_identical(screen$top_k, as.integer(case[1]))
  }
  for (case in list(c(443, 3000), c(2000, 3000), c(100, 1e6))) {
    expect_error(dorvemat:::check_screen(list(top_k = case[1], conditioning = "exact"), case[2]),
                 "`screen$top_k` = ", fixed = TRUE, class = "dorvemat_argument_error")
    expect_identical(dorvemat:::check_screen(list(top_k = case[1]), case[2])$conditioning, "first_dropped")
  }
})

test_that("weights with one row far heavier than the rest fit as lm() fits them, up to where they hold one row", {
  set.seed(4)
  n <- 40
  x <- matrix(rnorm(n * 5), n)
  y <- drop(x[, 1:2] %*% c(1, -1)) + rnorm(n)
  for (heavy in c(1e4, 1e12)) {
    w <- replace(rep(1, n), 3, heavy)
    fit <- selective_lasso(x, y, weights = w, seed = 2, progress = FALSE)
    E <- match(fit$selected, paste0("X", 1:5))
    expect_gt(length(E), 0)
    ref <- stats::lm.wfit(cbind(1, x[, E, drop = FALSE]), y, w)
    expect_equal(unname(coef(fit)), unname(ref$coefficients[-1]), tolerance = 1e-6, label = format(heavy))
  }
  expect_error(selective_lasso(x, y, weights = replace(rep(1, n), 3, 1e18), progress = FALSE),
               "`weights` puts all the weight on one row", class = "dorvemat_argument_error")
})
