# A small seeded run of the simulation study in inst/simulation: the selective
# intervals must cover the selected-model targets at close to the nominal
# level. With about 150 targets the Monte Carlo standard error of the
# coverage is about 0.025; the band allows for that and for the dependence
# between targets of one fit, and still catches a wrong selection weight
# (which gives coverage near the naive intervals' 0.8) or intervals that are
# far too wide.
test_that("selective intervals cover the selected-model targets at the nominal level", {
  study <- new.env()
  sys.source(system.file("simulation", "coverage.R", package = "dorvemat"), envir = study)
  res <- study$simulate_setting(n = 60, p = 10, k = 3, signal = 0.4, reps = 60,
                                level = 0.9, seed = 11)
  expect_gt(nrow(res), 100)
  coverage <- mean(res$covered)
  expect_gt(coverage, 0.84)
  expect_lt(coverage, 0.96)
  # The naive intervals ignore the selection and cover less.
  expect_lt(mean(res$naive_covered), coverage)
})

# The same with sigma estimated in a p > n design at the package's default
# lambda: the estimate of sigma depends on the noise that made the selection,
# and an estimator that lets spurious correlation absorb noise (such as a
# cross-validated lasso, about 0.75 here) undercovers clearly.
test_that("with sigma estimated in p > n the selective intervals keep the nominal level", {
  study <- new.env()
  sys.source(system.file("simulation", "coverage.R", package = "dorvemat"), envir = study)
  res <- study$simulate_setting(n = 100, p = 200, k = 3, signal = 0.48, reps = 60,
                                level = 0.9, seed = 12, lambda_scale = NULL, sigma = "estimated")
  expect_gt(nrow(res), 90)
  coverage <- mean(res$covered)
  expect_gt(coverage, 0.84)
  expect_lt(coverage, 0.96)
  expect_true(all(res$finite))
})
