# Full-model targets, user contrasts and adjusted p-values.

fit_quietly <- function(...) suppressMessages(selective_lasso(..., progress = FALSE))

test_that("full-model targets are the coefficients of the regression on all variables", {
  m <- sparse_model(90, 7, signal = c(0.8, -0.6, 0.5))
  X <- m$X %*% diag(c(1, 5, 0.2, 1, 3, 1, 1))
  colnames(X) <- paste0("v", 1:7)
  fit <- fit_quietly(X, m$y, sigma = 1, seed = 1, target = "full")
  tab <- fit$table
  expect_true(all(tab$type == "full"))
  ols <- summary(lm(m$y ~ X))
  expect_equal(tab$estimate, unname(coef(ols)[-1, 1][fit$variables]), tolerance = 1e-7)
  expect_equal(tab$std_error, unname(coef(ols)[-1, 2][fit$variables] / ols$sigma), tolerance = 1e-7)
  # The true targets are the population regression coefficients.
  expect_equal(unname(selection_targets(fit, m$mu, X)), unname(coef(lm(m$mu ~ X))[-1][fit$variables]),
               tolerance = 1e-7)
  expect_error(fit_quietly(X[1:7, ], m$y[1:7], target = "full"), "needs more observations than variables")
})

test_that("a contrast is the same combination of the coefficients and of their intervals' law", {
  m <- sparse_model(90, 6, signal = c(0.9, -0.7, 0.6))
  colnames(m$X) <- paste0("x", 1:6)
  X <- m$X %*% diag(c(2, 1, 1, 1, 1, 1))
  colnames(X) <- colnames(m$X)
  contrasts <- list(d12 = c(x1 = 1, x2 = -1), half = c(x3 = 0.5), absent = c(x6 = 1))
  expect_message(fit <- selective_lasso(X, m$y, sigma = 1, seed = 1, combinations = contrasts,
                                        progress = FALSE, lambda = 0.2),
                 "combination \"absent\" left out: x6 was not reported by the lasso")
  tab <- fit$table
  rows <- match(c("x1", "x2", "x3"), tab$variable)
  expect_identical(tab$type[tab$variable %in% c("d12", "half")], c("combination", "combination"))
  expect_equal(tab$estimate[tab$variable == "d12"], tab$estimate[rows[1]] - tab$estimate[rows[2]])
  expect_equal(tab$estimate[tab$variable == "half"], 0.5 * tab$estimate[rows[3]])
  expect_equal(tab$std_error[tab$variable == "half"], 0.5 * tab$std_error[rows[3]])
  # The covariance is the naive one, of lm() on the selected variables.
  v <- fit$covariance
  expect_equal(tab$naive_se[tab$variable == "d12"]^2, v[1, 1] + v[2, 2] - 2 * v[1, 2])
  truth <- selection_targets(fit, m$mu, X)
  expect_equal(unname(truth["d12"]), unname(truth["x1"] - truth["x2"]))
  # Same selection and same law: the interval of half a coefficient is half its interval.
  half <- tab$variable == "half"
  expect_equal(c(tab$lower[half], tab$upper[half]), 0.5 * c(tab$lower[rows[3]], tab$upper[rows[3]]),
               tolerance = 1e-6)
  bad <- list(
    list(list(a = c(1, 2)), "`combinations$a` must be a named numeric vector"),
    list(list(a = c(x1 = 0)), "`combinations$a` must be a named numeric vector of finite weights, not all zero"),
    list(list(a = c(zz = 1)), "`combinations$a` must name columns of `x` once each; unknown: zz"),
    list(c(x1 = 1), "`combinations` must be a list of named numeric vectors")
  )
  for (cs in bad) expect_error(fit_quietly(X, m$y, combinations = cs[[1]]), cs[[2]], fixed = TRUE)
})

test_that("adjusted p-values are stats::p.adjust of the selective ones", {
  m <- sparse_model(80, 10, signal = c(0.7, -0.5, 0.4))
  for (method in c("holm", "BH")) {
    fit <- fit_quietly(m$X, m$y, sigma = 1, seed = 2, p.adjust = method)
    expect_equal(fit$table$p_adjusted, p.adjust(fit$table$pvalue, method))
  }
  expect_null(fit_quietly(m$X, m$y, sigma = 1, seed = 2)$table$p_adjusted)
  expect_error(fit_quietly(m$X, m$y, p.adjust = "fdr2"), "`p.adjust` must be one of")
})

test_that("the contrasts are a sparse matrix on the reported model, and dense ones of a saved fit still read", {
  m <- sparse_model(60, 150, signal = c(1.2, -1, 0.9))
  fit <- fit_quietly(m$X, m$y, sigma = 1, seed = 2, screen = list(top_k = 2))
  eta <- fit$eta
  expect_s4_class(eta, "dgCMatrix")
  expect_true(methods::validObject(eta, test = TRUE))
  expect_identical(dim(eta), c(150L, nrow(fit$table)))
  E <- fit$variables[fit$table$type == "selected"]
  expect_gt(length(E), 1)
  expect_true(any(fit$table$type == "screened"))
  # A selected variable's target lives on the selected set, a screened-in
  # one's on the set and itself.
  for (k in seq_len(ncol(eta))) {
    expect_true(all(which(eta[, k] != 0) %in% c(E, fit$variables[k])), label = fit$table$variable[k])
  }
  truth <- selection_targets(fit, m$mu, m$X)
  selected <- fit$table$type == "selected"
  expect_equal(unname(truth[selected]), unname(coef(lm(m$mu ~ m$X[, E]))[-1]), tolerance = 1e-5)
  saved <- fit
  saved$eta <- as.matrix(fit$eta)
  expect_identical(selection_targets(saved, m$mu, m$X), truth)
})
