# The folds of a cross-validation and the replications of a design check
# run through future: the answer must not depend on where they ran.
test_that("cross-validation and design checks give the same results under every future plan", {
  skip_if_not_installed("future")
  set.seed(5)
  n <- 60
  x <- matrix(rnorm(n * 5), n, 5)
  time <- rexp(n, exp(x[, 1]))
  y <- survival::Surv(pmin(time, 2), as.numeric(time <= 2))
  gaussian_fit <- suppressMessages(selective_lasso(x, x[, 1] + rnorm(n), sigma = 1, seed = 4, progress = FALSE))
  run <- function() {
    fit <- suppressMessages(selective_lasso(x, y, family = "cox", lambda = "lambda.1se", nfolds = 3,
                                            seed = 1, progress = FALSE))
    list(cv = fit$lambda_rule$cv, table = fit$table,
         check = design_check(gaussian_fit, nsim = 3, seed = 2)$replications)
  }
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::sequential)
  reference <- run()
  # Under the sanitizer every R process started carries its runtime in
  # LD_PRELOAD, and workers started that way do not come up reliably.
  if (nzchar(Sys.getenv("LD_PRELOAD"))) {
    skip("multisession and cluster workers are not started under a preloaded sanitizer runtime")
  }
  plans <- list(multisession = function() future::plan(future::multisession, workers = 2),
                cluster = function() future::plan(future::cluster, workers = 2))
  for (name in names(plans)) {
    plans[[name]]()
    expect_identical(run(), reference, info = name)
  }
  future::plan(future::sequential)
})
