# Properties that every default path must have: results that follow the units
# of the data, and sound answers (or a message) on hostile but legal inputs.

fit_quietly <- function(...) suppressMessages(selective_lasso(..., progress = FALSE))

numbers <- c("lasso", "estimate", "std_error", "naive_lower", "naive_upper", "lower", "upper",
             "mle", "mle_se", "median_unbiased")

# The table of `b` is the table of `a` with every coefficient multiplied by
# `unit` (one number, or one per row) and the same p-values.
expect_table_scaled <- function(a, b, unit, label, tolerance = 1e-6) {
  expect_identical(b$table$variable, a$table$variable, label = label)
  for (col in numbers) {
    expect_equal(b$table[[col]], a$table[[col]] * unit, tolerance = tolerance,
                 label = paste(label, col))
  }
  expect_equal(b$table$pvalue, a$table$pvalue, tolerance = tolerance, label = paste(label, "pvalue"))
}

test_that("every number of the table follows the units of y, with sigma given and estimated", {
  designs <- list(n_above_p = sparse_model(80, 6, signal = c(0.6, -0.5, 0.4)),
                  p_above_n = sparse_model(60, 90, signal = c(1, -1, 0.8)))
  for (name in names(designs)) {
    m <- designs[[name]]
    for (sigma in list(NULL, 1)) {
      base <- fit_quietly(m$X, m$y, sigma = sigma, seed = 3)
      expect_gt(nrow(base$table), 0)
      for (c in c(1e-8, 1e-3, 1e3, 1e8)) {
        scaled <- fit_quietly(m$X, c * m$y + 3 * c, sigma = if (!is.null(sigma)) c * sigma, seed = 3)
        label <- sprintf("%s, sigma %s, y times %g", name, if (is.null(sigma)) "estimated" else "given", c)
        expect_table_scaled(base, scaled, c, label)
        expect_equal(scaled$sigma, c * base$sigma, tolerance = 1e-6, label = label)
        expect_equal(scaled$lambda, c * base$lambda, tolerance = 1e-6, label = label)
      }
    }
  }
})

test_that("with standardize = TRUE the table follows the units of each column, their order and shifts", {
  m <- sparse_model(70, 8, signal = c(0.7, -0.6, 0.5))
  colnames(m$X) <- paste0("v", 1:8)
  base <- fit_quietly(m$X, m$y, seed = 4)
  set.seed(9)
  units <- 10^runif(8, -6, 6)
  shifts <- rnorm(8) * 1e3 * units
  rescaled <- fit_quietly(sweep(sweep(m$X, 2, units, "*"), 2, shifts, "+"), m$y, seed = 4)
  # A coefficient per unit of a variable measured in `units` times larger units
  # is that many times smaller.
  expect_table_scaled(base, rescaled, 1 / units[base$variables], "columns rescaled and shifted")

  perm <- c(5, 2, 8, 1, 7, 3, 6, 4)
  permuted <- fit_quietly(m$X[, perm], m$y, seed = 4)
  reorder <- match(base$table$variable, permuted$table$variable)
  expect_setequal(permuted$table$variable, base$table$variable)
  for (col in c(numbers, "pvalue")) {
    expect_equal(permuted$table[[col]][reorder], base$table[[col]], tolerance = 1e-6, label = col)
  }
})

test_that("results are matched to columns by position, also when names repeat", {
  m <- sparse_model(80, 4, signal = c(1, -0.8, 0.6, 0))
  X <- m$X %*% diag(c(1, 100, 0.01, 1))
  colnames(X) <- c("a", "a", "b", "c")
  fit <- fit_quietly(X, m$y, seed = 2, sigma = 1)
  expect_identical(fit$variables, c(1L, 2L, 3L))
  refit <- coef(lm(m$y ~ X[, fit$variables]))[-1]
  expect_equal(unname(fit$table$estimate), unname(refit), tolerance = 1e-5)
  expect_true(all(fit$table$lower <= fit$table$estimate & fit$table$estimate <= fit$table$upper))
})

test_that("hostile but legal inputs give finite, sound tables", {
  m <- sparse_model(60, 5, signal = c(1, -0.8, 0.6))
  one <- fit_quietly(m$X[, 1, drop = FALSE], m$y, seed = 1)
  expect_equal(one$table$estimate, unname(coef(lm(m$y ~ m$X[, 1]))[2]), tolerance = 1e-5)
  cases <- list(
    huge_x = list(x = m$X * 1e155, y = m$y),
    tiny_sigma = list(x = m$X, y = m$y, sigma = 1e-8),
    huge_sigma = list(x = m$X, y = m$y, sigma = 1e200, lambda = 1e-3),
    huge_penalty_factor = list(x = m$X, y = m$y, penalty.factor = c(1e308, 1e308, 1, 1, 1)),
    noiseless = list(x = m$X, y = m$mu + 1e-9 * rnorm(60)),
    small_scale_columns = list(x = m$X * 1e-20, y = m$y)
  )
  for (name in names(cases)) {
    fit <- do.call(fit_quietly, c(cases[[name]], seed = 1))
    tab <- fit$table
    expect_false(anyNA(tab[c(numbers, "pvalue")]), label = name)
    expect_true(all(tab$pvalue >= 0 & tab$pvalue <= 1), label = name)
    expect_true(all(tab$lower <= tab$upper), label = name)
  }
})

test_that("aliased selected columns are refused by name", {
  m <- sparse_model(60, 4, signal = c(1, -0.8, 0.6, 0))
  X <- cbind(m$X, copy = m$X[, 1])
  colnames(X)[1:4] <- paste0("x", 1:4)
  expect_error(fit_quietly(X, m$y, sigma = 1, seed = 1, lambda = 1e-3),
               "the selected variables x1, copy are aliased")
  # A copy in other units is aliased too; unnamed columns are named by position.
  X <- cbind(m$X, -3 * m$X[, 2])
  expect_error(fit_quietly(X, m$y, sigma = 1, seed = 1, lambda = 1e-3),
               "the selected variables X2, X5 are aliased")
})

test_that("selection_targets accepts the global null and names its own arguments", {
  m <- sparse_model(60, 5, signal = c(1, -0.8))
  fit <- fit_quietly(m$X, m$y, sigma = 1, seed = 1)
  expect_equal(unname(selection_targets(fit, rep(3, 60), m$X)), rep(0, nrow(fit$table)))
  expect_error(selection_targets(fit, rep(1, 59), m$X), "`mean` has length 59 but `x` has 60 rows")
  expect_error(selection_targets(fit, m$mu, m$X[, -1]), "`x` is 60 x 4 but the fit was made on an 60 x 5 design")
})

test_that("a sparse design gives the dense design's answers, with sigma given and estimated", {
  skip_if_not_installed("Matrix")
  set.seed(5)
  n <- 80
  p <- 120
  X <- matrix(rbinom(n * p, 1, 0.1) * rnorm(n * p), n, p)
  X[, 1:3] <- rnorm(3 * n)
  colnames(X) <- paste0("g", seq_len(p))
  y <- drop(X[, 1:3] %*% c(1, -0.8, 0.6)) + rnorm(n)
  S <- Matrix::Matrix(X, sparse = TRUE)
  expect_s4_class(S, "dgCMatrix")
  for (sigma in list(NULL, 1)) {
    for (standardize in c(TRUE, FALSE)) {
      dense <- fit_quietly(X, y, sigma = sigma, standardize = standardize, seed = 6,
                           screen = list(top_k = 2))
      sparse <- fit_quietly(S, y, sigma = sigma, standardize = standardize, seed = 6,
                            screen = list(top_k = 2))
      expect_gt(nrow(dense$table), 0)
      expect_equal(sparse$table, dense$table, tolerance = 1e-7)
      expect_equal(selection_targets(sparse, y, S), selection_targets(dense, y, X), tolerance = 1e-7)
    }
  }
})

test_that("a contrast's event lines from one product equal the general three-product envelope", {
  set.seed(21)
  p <- 6
  L <- matrix(rnorm(p * p), p)
  Sigma <- crossprod(L) + diag(p)
  Z <- drop(crossprod(L, rnorm(p)))
  Z_noisy <- Z + rnorm(p)
  eta <- rnorm(p)
  w <- drop(Sigma %*% eta)
  A <- matrix(rnorm(12 * p), 12, p)
  # Rows 3 and 4 are orthogonal to Σ·η: flat rows, which bound t alone.
  A[3:4, ] <- A[3:4, ] - outer(drop(A[3:4, ] %*% w), w) / sum(w^2)
  b <- drop(A %*% Z_noisy) + abs(rnorm(12))
  op <- new(LinearOp, A)
  t <- seq(-4, 4, length.out = 41)
  for (noise in list(NULL, 0.5 * diag(p))) {
    model <- if (is.null(noise)) new(AffineConstraints, Z, Z_noisy, Sigma, NULL, 0.7) else
      new(AffineConstraints, Z, Z_noisy, Sigma, noise)
    contrast <- model$compute_contrast(eta)
    general <- dorvemat:::selection_lines(list(contrast), op, b)[[1]]
    shared <- dorvemat:::selection_lines(list(contrast), op, b, drop(A %*% Z_noisy))[[1]]
    expect_true(length(shared$flat$alpha) %in% 1:2)
    expect_equal(line_limits(shared, t), line_limits(general, t),
                 tolerance = 1e-12)
    # The one native call that keeps no record gives the record's numbers,
    # for a target alone and within a block of targets, and ηⱼᵀΣηₖ.
    etas <- cbind(rnorm(p), eta)
    events <- dorvemat:::target_records(model, etas, op, b, drop(A %*% Z_noisy))
    alone <- dorvemat:::target_records(model, cbind(eta), op, b, drop(A %*% Z_noisy))
    expect_equal(events$targets[[2]], alone$targets[[1]], tolerance = 1e-14)
    expect_equal(events$covariance, unname(crossprod(etas, Sigma %*% etas)), tolerance = 1e-12)
    target <- events$targets[[2]]
    expect_equal(target[c("theta_hat", "naive_variance", "bar_s")],
                 list(theta_hat = contrast$theta_hat, naive_variance = contrast$naive_variance,
                      bar_s = contrast$bar_s))
    expect_equal(line_limits(target$lines, t), line_limits(general, t),
                 tolerance = 1e-12)
  }
  expect_error(dorvemat:::target_events(op, cbind(eta), op, b, b), "expected an object of class Rcpp_AffineConstraints")
  expect_error(dorvemat:::target_events(model, cbind(eta[-1]), op, b, b), "etas has 5 rows but Z has length 6",
               fixed = TRUE)
  # Sparse contrasts, as the workflow passes them, give the same records.
  expect_identical(dorvemat:::target_records(model, methods::as(etas, "CsparseMatrix"), op, b, drop(A %*% Z_noisy)),
                   dorvemat:::target_records(model, etas, op, b, drop(A %*% Z_noisy)))
  expect_error(dorvemat:::target_events(model, Matrix::Matrix(cbind(eta), sparse = FALSE), op, b, b),
               "etas must be a numeric matrix or a dgCMatrix, not")
  # An S4 class that extends matrix is read as the dense matrix it is.
  methods::setClass("contrast_matrix", contains = "matrix", where = environment())
  expect_identical(dorvemat:::target_events(model, methods::new("contrast_matrix", etas), op, b, drop(A %*% Z_noisy)),
                   dorvemat:::target_events(model, etas, op, b, drop(A %*% Z_noisy)))
  expect_error(dorvemat:::contrast_event_lines(op, b[-1], drop(A %*% Z_noisy), contrast$gamma, 0, 1),
               "b has length 11 but A_z_noisy has length 12", fixed = TRUE)
  expect_error(dorvemat:::contrast_event_lines(op, b, b, contrast$gamma[-1], 0, 1),
               "A is 12 x 6 but b has length 12 and gamma 5", fixed = TRUE)
  expect_error(dorvemat:::contrast_event_lines(op, b, b, contrast$gamma, 0, 0), "ratio must be positive")
  expect_error(dorvemat:::contrast_event_lines(list(), b, b, contrast$gamma, 0, 1))
  # A block of contrasts, the columns of a matrix, gives each column's lines
  # from one product with A.
  gammas <- cbind(contrast$gamma, rnorm(p), -contrast$gamma)
  block <- dorvemat:::contrast_event_lines(op, b, drop(A %*% Z_noisy), gammas, c(0.3, -1, 2), c(1, 0.5, 2))
  for (k in 1:3) {
    expect_equal(block[[k]], dorvemat:::contrast_event_lines(op, b, drop(A %*% Z_noisy), gammas[, k],
                                                                 c(0.3, -1, 2)[k], c(1, 0.5, 2)[k]),
                 tolerance = 1e-12)
  }
  expect_error(dorvemat:::contrast_event_lines(op, b, b, gammas, c(0, 0), c(1, 1, 1)),
               "one entry per column of gamma")
  expect_error(dorvemat:::contrast_event_lines(op, b, b, gammas, c(0, 0, 0), c(1, 0, 1)), "ratio must be positive")
  expect_error(dorvemat:::contrast_event_lines(op, b, b, contrast$gamma, c(0, 1), 1), "single numbers")
})

test_that("targets computed in blocks give the one-at-a-time records, dense and sparse, screened or not", {
  # More than one block of targets, the last one partial, so that every panel
  # width of the block products is used; screening stacks a second operator
  # under the lasso's rows.
  set.seed(5)
  n <- 60
  p <- 40
  S <- Matrix::rsparsematrix(n, p, density = 0.3)
  X <- as.matrix(S)
  y <- drop(X[, 1:10] %*% rep(1.5, 10)) + rnorm(n)
  store <- new.env()
  ns <- asNamespace("dorvemat")
  suppressMessages(trace("target_records", where = ns, print = FALSE,
                         exit = bquote(assign("args", list(constraints, etas, A, b, A_z_noisy), envir = .(store)))))
  on.exit(suppressMessages(untrace("target_records", where = ns)))
  t <- seq(-3, 3, length.out = 13)
  for (x in list(X, S)) {
    for (screen in list(NULL, list(top_k = 2))) {
      selective_lasso(x, y, sigma = 1, seed = 3, lambda = 0.05, screen = screen, progress = FALSE)
      a <- store$args
      expect_gt(ncol(a[[2]]), 16)
      blocks <- dorvemat:::target_records(a[[1]], a[[2]], a[[3]], a[[4]], a[[5]])
      expect_s4_class(a[[2]], "dgCMatrix")
      expect_identical(dorvemat:::target_records(a[[1]], as.matrix(a[[2]]), a[[3]], a[[4]], a[[5]]), blocks)
      # A model that is not the library's goes target by target, through
      # single products with Σ and A.
      single <- dorvemat:::target_records(list(compute_contrast = a[[1]]$compute_contrast), a[[2]], a[[3]],
                                          a[[4]], a[[5]])
      expect_equal(blocks$covariance, single$covariance, tolerance = 1e-12)
      for (k in seq_along(blocks$targets)) {
        fields <- c("theta_hat", "naive_variance", "bar_s")
        expect_equal(blocks$targets[[k]][fields], single$targets[[k]][fields], tolerance = 1e-12)
        expect_equal(line_limits(blocks$targets[[k]]$lines, t),
                     line_limits(single$targets[[k]]$lines, t), tolerance = 1e-10)
      }
    }
  }
})
