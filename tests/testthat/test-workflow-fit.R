# End-to-end tests of selective_lasso() on small problems.

fit_quietly <- function(...) selective_lasso(..., progress = FALSE)

test_that("the selection weight reproduces the contrast record's own interval", {
  m <- sparse_model(60, 8, signal = c(0.8, -0.6, 0.5))
  pr <- lasso_problem(m$X, m$y, lambda = 0.15)
  sol <- dorvemat:::solve_stage(pr, "glmnet")
  Q <- pr$Q
  event <- lasso_post_selection_constraints(sol$beta, sol$gradient, Q, pr$pen, numeric(0), numeric(0))
  Sigma <- new(LinearOp, pr$X, rep(1, 60), rep(0, 8))
  Z <- drop(crossprod(pr$X, pr$y))
  constraints <- new(AffineConstraints, Z, pr$Z_noisy, Sigma, NULL, 1)
  coords <- selection_coordinates_cpp(event$score, pr$Z_noisy, sol$beta, sol$gradient, Q$diagonal())
  m_E <- length(event$E)
  expect_gt(m_E, 0)
  contrast <- constraints$compute_contrast(coords$estimand(replace(numeric(m_E), 1, 1), numeric(0), "refit")$eta)
  lines <- dorvemat:::selection_lines(list(contrast), event$A, event$b)[[1]]
  sd <- sqrt(contrast$naive_variance)
  ts <- contrast$theta_hat + sd * c(-6, -2, -0.5, 0, 0.7, 3, 8)
  got <- line_limits(lines, ts)
  for (i in seq_along(ts)) {
    expect_equal(unname(got[i, ]), contrast$get_interval(ts[i], event$A, event$b), tolerance = 1e-9)
  }
  # The observed point lies inside its own truncation interval.
  lim <- line_limits(lines, contrast$theta_hat)
  expect_true(lim[1] <= contrast$bar_theta && contrast$bar_theta <= lim[2])
})

test_that("estimates are the least-squares refit on the selected variables, on the original scale", {
  m <- sparse_model(80, 6, signal = c(1, -0.8, 0.6))
  X <- m$X %*% diag(c(1, 10, 0.1, 1, 2, 5))
  colnames(X) <- paste0("v", 1:6)
  for (standardize in c(FALSE, TRUE)) {
    fit <- fit_quietly(X, m$y, sigma = 1, seed = 5, standardize = standardize)
    tab <- fit$table
    expect_gt(nrow(tab), 0)
    refit <- coef(lm(m$y ~ X[, tab$variable, drop = FALSE]))[-1]
    expect_equal(unname(tab$estimate), unname(refit), tolerance = 1e-5)
    se <- sqrt(diag(solve(crossprod(sweep(X[, tab$variable, drop = FALSE], 2,
                                          colMeans(X[, tab$variable, drop = FALSE]))))))
    expect_equal(tab$std_error, unname(se), tolerance = 1e-5)
    # σ is given, so the selective law has sd σ·√[(X_EᵀX_E)⁻¹]_jj; the naive
    # columns are lm()'s, with its residual σ̂ and t quantiles.
    ls_fit <- summary(lm(m$y ~ X[, tab$variable, drop = FALSE]))
    expect_equal(tab$naive_se, unname(ls_fit$coefficients[-1, 2]), tolerance = 1e-8)
    expect_equal(tab$naive_lower, tab$estimate - qt(0.975, ls_fit$df[2]) * tab$naive_se)
    expect_true(all(tab$lower <= tab$estimate & tab$estimate <= tab$upper))
  }
})

test_that("as the randomization overwhelms the data the selective inference tends to the naive one", {
  m <- sparse_model(100, 5, signal = c(0.3, 0.2, 0.25))
  # With kappa huge the selection carries almost no information on the data;
  # how fast it fades depends on how close the data are to the edge of the
  # event, so the distance to the answers that ignore the selection must
  # shrink with kappa. With σ given those are the normal ones at that σ
  # (the naive columns are lm()'s, with its own σ̂).
  gap <- function(kappa) {
    tab <- fit_quietly(m$X, m$y, sigma = 1, kappa = kappa, lambda = 0.01, seed = 1)$table
    expect_gt(nrow(tab), 2)
    z <- qnorm(0.975) * tab$std_error
    c(interval = max(abs(c(tab$lower - tab$estimate + z, tab$upper - tab$estimate - z)) / tab$std_error),
      pvalue = max(abs(tab$pvalue - 2 * pnorm(-abs(tab$estimate) / tab$std_error))))
  }
  near <- gap(1e4)
  far <- gap(1e7)
  expect_true(all(far < near))
  expect_lt(far[["interval"]], 0.05)
  expect_lt(far[["pvalue"]], 5e-3)
})

test_that("an empty selection gives an empty table with a message, and every method copes", {
  m <- sparse_model(40, 5, signal = 0)
  expect_message(fit <- fit_quietly(m$X, m$y, sigma = 1, lambda = 50, seed = 1),
                 "selected no variable")
  expect_identical(nrow(fit$table), 0L)
  expect_output(print(fit), "no variable was selected")
  expect_identical(dim(confint(fit)), c(0L, 2L))
  expect_identical(nrow(as.data.frame(fit)), 0L)
  path <- tempfile(fileext = ".png")
  png(path)
  expect_silent(plot(fit))
  dev.off()
  unlink(path)
})

test_that("methods give the table, the intervals at other levels and a summary", {
  m <- sparse_model(80, 8, signal = c(1, -0.7, 0.5))
  fit <- fit_quietly(m$X, m$y, sigma = 1, seed = 2)
  tab <- as.data.frame(fit)
  expect_identical(unname(confint(fit)), unname(cbind(tab$lower, tab$upper)))
  narrow <- confint(fit, level = 0.5)
  expect_true(all(narrow[, 1] > tab$lower & narrow[, 2] < tab$upper))
  expect_equal(unname(confint(fit, parm = tab$variable[1], type = "naive")),
               unname(cbind(tab$naive_lower, tab$naive_upper)[1, , drop = FALSE]))
  expect_error(confint(fit, parm = "nope"), "`parm` names targets that are not in the fit: nope")
  expect_output(print(summary(fit)), "Selective / naive interval width")
  path <- tempfile(fileext = ".png")
  png(path, width = 800)
  par(mfrow = c(1, 2))
  plot(fit)
  plot(fit, standardized = TRUE)
  dev.off()
  expect_gt(file.size(path), 0)
  unlink(path)
  # A fit reloaded from disk keeps its selective laws as plain data.
  restored <- restored_handle(fit)
  expect_identical(restored$table, fit$table)
  expect_identical(confint(restored, level = 0.5), narrow)
  expect_identical(confint(fit, factor(tab$variable[2])), confint(fit, 2))
  expect_error(confint(fit, TRUE), "`parm` must be names of targets or their positions in the table, not logical")
  expect_error(confint(fit, 7), "`parm` has positions outside 1 to")
})

test_that("screened-in variables get their coefficient in the refit that adds them", {
  m <- sparse_model(80, 12, signal = c(1, -0.8))
  colnames(m$X) <- paste0("X", 1:12)
  for (screen in list(list(top_k = 2), list(top_k = 2, conditioning = "exact"),
                      list(threshold = 0.05))) {
    fit <- fit_quietly(m$X, m$y, sigma = 1, seed = 3, lambda = 0.25, screen = screen)
    tab <- fit$table
    screened <- tab[tab$type == "screened", ]
    expect_gt(nrow(screened), 0)
    selected <- tab$variable[tab$type == "selected"]
    for (i in seq_len(nrow(screened))) {
      v <- screened$variable[i]
      refit <- coef(lm(m$y ~ m$X[, c(selected, v)]))
      # Up to the ridge of the lasso's Q, which is 1e-6 of the mean of diag(XᵀX).
      expect_lt(abs(screened$estimate[i] - unname(refit[length(refit)])), 1e-4 * screened$std_error[i])
    }
    expect_true(all(tab$lower <= tab$estimate & tab$estimate <= tab$upper))
  }
})

test_that("the isotropic randomization and the operator solver run end to end", {
  m <- sparse_model(60, 30, signal = c(1, -1, 1))
  iso <- fit_quietly(m$X, m$y, sigma = 1, tau = 5, seed = 4)
  expect_gt(nrow(iso$table), 0)
  expect_true(is.na(iso$kappa))
  a <- fit_quietly(m$X, m$y, sigma = 1, seed = 4, solver = "glmnet")
  b <- fit_quietly(m$X, m$y, sigma = 1, seed = 4, solver = "operator")
  expect_equal(a$table, b$table, tolerance = 1e-6)
})

test_that("sigma is estimated from least squares when n is large and by the scaled lasso otherwise", {
  m <- sparse_model(100, 5, signal = c(1, 1))
  fit <- fit_quietly(m$X, m$y, seed = 1)
  expect_identical(fit$sigma_method, "least squares residuals")
  expect_equal(fit$sigma, summary(lm(m$y ~ m$X))$sigma)
  wide <- sparse_model(100, 150, signal = c(1, 1, 1))
  fit <- fit_quietly(wide$X, wide$y, seed = 1)
  expect_identical(fit$sigma_method, "scaled lasso residuals")
  expect_gt(fit$sigma, 0.7)
  expect_lt(fit$sigma, 1.4)
})

test_that("lambda is taken from glmnet's rules, cross-validated on a randomized copy of y", {
  m <- sparse_model(50, 8)
  # The randomized lasso is the lasso of y + ξ, ξ ~ N(0, κσ²), and λ is
  # cross-validated on y + ξ', ξ' drawn as ξ: with the seed set, ξ is the
  # fit's first n draws, ξ' the next n and the folds the next ones, drawn as
  # cv.glmnet draws them.
  set.seed(4)
  xi <- rnorm(50)
  y_star <- m$y + sqrt(0.5) * rnorm(50)
  folds <- sample(rep_len(1:4, 50))
  cv_star <- glmnet::cv.glmnet(m$X, y_star, foldid = folds)
  cv_y <- glmnet::cv.glmnet(m$X, m$y, nfolds = 3)
  cases <- list(
    list(lambda = "lambda.1se", value = cv_star$lambda.1se, line = "lambda.1se, 4-fold cross-validation on a randomized copy of y"),
    list(lambda = "lambda.min", value = cv_star$lambda.min, line = "lambda.min, 4-fold cross-validation on a randomized copy of y"),
    list(lambda = cv_y, value = cv_y$lambda.1se, line = "lambda.1se of the cv.glmnet object given"),
    list(lambda = 0.2, value = 0.2, line = "(glmnet scale; given)"),
    list(lambda = NULL, value = NULL, line = "default rule: sqrt(2 log p) sd of the randomized null scores")
  )
  for (cs in cases) {
    args <- list(m$X, m$y, lambda = cs$lambda, sigma = 1, kappa = 0.5, seed = 4, progress = FALSE)
    if (is.character(cs$lambda)) args$nfolds <- 4
    fit <- suppressMessages(do.call(selective_lasso, args))
    if (!is.null(cs$value)) expect_equal(fit$lambda, cs$value, tolerance = 1e-12)
    expect_output(print(fit), cs$line, fixed = TRUE)
    expect_output(print(summary(fit)), cs$line, fixed = TRUE)
    # The fit is the fit at the λ it chose, from the same seed; update()
    # draws the same randomization and folds again.
    at_value <- fit_quietly(m$X, m$y, lambda = fit$lambda, sigma = 1, kappa = 0.5, seed = 4)
    expect_identical(fit$table, at_value$table)
    expect_identical(suppressMessages(update(fit))$table, fit$table)
  }
  expect_equal(fit_quietly(m$X, m$y, lambda = "lambda.min", nfolds = 4, sigma = 1, kappa = 0.5,
                           seed = 4)$lambda_rule$cv, c(lambda.min = cv_star$lambda.min, lambda.1se = cv_star$lambda.1se))
  # The elastic net cross-validates its own path.
  cv_enet <- glmnet::cv.glmnet(m$X, y_star, foldid = folds, alpha = 0.5)
  expect_equal(fit_quietly(m$X, m$y, lambda = "lambda.min", nfolds = 4, sigma = 1, kappa = 0.5, alpha = 0.5,
                           seed = 4)$lambda_rule$cv, c(lambda.min = cv_enet$lambda.min, lambda.1se = cv_enet$lambda.1se))
})

test_that("a logistic fit cross-validates on a randomized copy of y and repeats under update()", {
  set.seed(3)
  X <- matrix(rnorm(80 * 5), 80)
  y <- rbinom(80, 1, plogis(1.5 * X[, 1]))
  fit <- suppressMessages(selective_lasso(X, y, family = "binomial", lambda = "lambda.min", nfolds = 3,
                                          seed = 2, progress = FALSE))
  expect_true(fit$lambda > 0 && fit$lambda == fit$lambda_rule$cv[["lambda.min"]])
  expect_identical(suppressMessages(update(fit))$table, fit$table)
  expect_identical(fit_quietly(X, y, family = "binomial", lambda = fit$lambda, seed = 2)$table, fit$table)
})

test_that("constant and empty columns are left out of the selection, with one message", {
  m <- sparse_model(40, 6)
  colnames(m$X) <- paste0("v", 1:6)
  wide <- cbind(m$X[, 1:2], empty = 0, m$X[, 3:6], level = 3)
  sparse <- Matrix::Matrix(wide, sparse = TRUE)
  # Settings that name or count columns, given on all columns of `wide`.
  pf <- c(v2 = 0.5, empty = 2)
  reference <- fit_quietly(m$X, m$y, sigma = 1, seed = 5, penalty.factor = c(v2 = 0.5),
                           upper.limits = c(rep(Inf, 5), 0.3), combinations = list(d = c(v1 = 1, v2 = -1)))
  for (x in list(wide, sparse)) {
    expect_message(fit <- selective_lasso(x, m$y, sigma = 1, seed = 5, penalty.factor = pf,
                                          upper.limits = c(rep(Inf, 6), 0.3, Inf),
                                          combinations = list(d = c(v1 = 1, v2 = -1)), progress = FALSE),
                   "2 constant or empty columns of x were left out of the selection")
    # Identical for the dense design; the sparse one differs by rounding.
    expect_equal(fit$table, reference$table, tolerance = 1e-12)
    expect_identical(fit$p, 8L)
    expect_identical(fit$constant_columns, c(3L, 8L))
    expect_equal(unname(fit$coefficients[-c(3, 8)]), unname(reference$coefficients), tolerance = 1e-12)
    expect_identical(unname(fit$coefficients[c(3, 8)]), c(0, 0))
    expect_equal(selection_targets(fit, m$mu, x), selection_targets(reference, m$mu, m$X))
    expect_output(print(fit), "2 constant or empty columns of x left out of the selection", fixed = TRUE)
    # The refit predicts from the user's columns.
    expect_equal(predict(fit, x), predict(reference, m$X), tolerance = 1e-12)
  }
  # A contrast that names a left-out column is left out, as for any variable
  # the lasso did not report.
  expect_message(selective_lasso(wide, m$y, sigma = 1, seed = 5, progress = FALSE,
                                 combinations = list(e = c(v1 = 1, empty = 1))),
                 "combination \"e\" left out: empty was not reported by the lasso")
})

test_that("a named penalty.factor that names some columns gives the others 1", {
  m <- sparse_model(40, 6)
  colnames(m$X) <- paste0("v", 1:6)
  partial <- fit_quietly(m$X, m$y, sigma = 1, seed = 2, penalty.factor = c(v4 = 3, v1 = 0))
  full <- fit_quietly(m$X, m$y, sigma = 1, seed = 2, penalty.factor = c(0, 1, 1, 3, 1, 1))
  expect_identical(partial$table, full$table)
  expect_identical(partial$lambda, full$lambda)
})
