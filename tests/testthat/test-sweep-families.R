# Bad-input sweep of DiscreteFamily and WeightedGaussianFamily: constructor,
# factory and every method, with the family's answers recomputed in R as the
# reference for in-band results.

families_fixture <- quote({
  t <- c(3, 1, 2, 2, 5, 4, 0, 7, 6, 8, 9, 11, 10, 12, 13, 15, 14, 16, 17, 18)
  w <- seq_len(20) / 10
  theta <- 0.3
  x <- 6
  tie <- 0.5
  observed <- 6
  alpha <- 0.1
  tol <- 1e-8
  fam <- new(DiscreteFamily, t, w, theta)

  # P_θ(T = t_i) ∝ w_i exp(θ t_i) in ascending (t, w) order.
  ref_pdf <- function(t, w, theta) {
    t <- c(t)
    w <- c(w)
    o <- order(t, w)
    e <- w[o] / sum(w) * exp(theta * t[o])
    e / sum(e)
  }
  ref_cdf <- function(t, w, theta, x, tie, upper = FALSE) {
    p <- ref_pdf(t, w, theta)
    s <- sort(c(t))
    sum(p[if (upper) s > x else s < x]) + tie * sum(p[s == x])
  }

  y_obs <- 1.2
  sigma <- 1
  width <- 6
  n_grid <- 401L
  fns <- list(function(x) pnorm(x - 0.5), function(x) rep(0.9, length(x)))
  wgf <- new(WeightedGaussianFamily, y_obs, sigma, fns, width, n_grid)
  null_value <- 0.3
  alternative <- "twosided"
  center <- NA_real_
  level <- 0.9

  # The Gaussian N(centre, sigma²) times the weight functions on the grid,
  # tilted to the mean null_value, as a law on the grid.
  ref_pvalue <- function(y_obs, sigma, fns, width, n_grid, null_value, alternative, center) {
    if (is.na(center)) center <- null_value
    n <- as.integer(n_grid)
    half <- width * sigma
    grid <- if (n == 1L) center + half else center - half + (seq_len(n) - 1) * (2 * half / (n - 1))
    logw <- numeric(n)
    for (f in fns) logw <- logw + log(pmax(1e-16, f(grid)))
    logw <- logw - max(logw, na.rm = TRUE) - 10
    eta0 <- (null_value - center) / sigma^2
    p <- dnorm((grid - center) / sigma) * exp(logw + eta0 * (grid - center))
    p <- p / sum(p)
    F <- sum(p[grid <= y_obs])
    switch(alternative, less = F, greater = sum(p[grid > y_obs]), twosided = 2 * min(1 - F, F))
  }
})

families_after <- quote(
  agrees(fam$pdf(theta), ref_pdf(t, w, theta)) &&
    agrees(fam$cdf(theta, x, tie), ref_cdf(t, w, theta, x, tie)) &&
    identical(fam$get_theta(), theta) &&
    agrees(wgf$pvalue(null_value, "less", center),
           ref_pvalue(y_obs, sigma, fns, width, n_grid, null_value, "less", center)) &&
    length(wgf$interval(center, level)) == 2L
)

families_entry <- function(name, call, args, arity, result) {
  sweep_entry(name, families_fixture, call, args, arity, result, families_after)
}

# Lists of weight functions that the factory itself must refuse or take.
arg_function_list <- function() function(name) {
  list(
    NULL_value = bad(quote(NULL)),
    not_a_list = bad(quote(function(x) x)),
    number = bad(quote(list(1)), "Cannot convert object to a function"),
    character = bad(quote(list("a")), "Cannot convert object to a function"),
    environment = bad(quote(list(new.env())), "Cannot convert object to a function"),
    handle_of_wrong_class = bad(quote(list(new(LinearOp, diag(2)))), "Cannot convert object to a function"),
    twenty_functions = bad(quote(rep(list(function(x) rep(0.99, length(x))), 20L)))
  )
}

# Weight functions that fail, return the wrong thing, or stress the garbage
# collector while the family holds the grid: they show only when a p-value or
# an interval calls them. The error is known where the function's own failure
# or a rejected length must reach R.
arg_weight_functions <- function() function(name) {
  c(arg_function_list()(name), list(
    error_inside = bad(quote(list(function(x) stop("weight function failed"))), "weight function failed"),
    no_argument = bad(quote(list(function() 1)), "unused argument"),
    one_value_short = bad(quote(list(function(x) pnorm(x)[-1])), "returned 400 values for a grid of 401"),
    one_value_long = bad(quote(list(function(x) c(pnorm(x), 1))), "returned 402 values for a grid of 401"),
    twice_the_grid = bad(quote(list(function(x) c(x, x))), "returned 802 values"),
    empty_result = bad(quote(list(function(x) numeric(0))), "returned 0 values"),
    NULL_result = bad(quote(list(function(x) NULL))),
    character_result = bad(quote(list(function(x) rep("a", length(x)))), sweep_not_compatible),
    list_result = bad(quote(list(function(x) as.list(x)))),
    NA_result = bad(quote(list(function(x) rep(NA_real_, length(x))))),
    Inf_result = bad(quote(list(function(x) rep(Inf, length(x))))),
    negative_result = bad(quote(list(function(x) -abs(x)))),
    collects_garbage = bad(quote(list(function(x) {
      gc()
      junk <- lapply(seq_len(200), function(i) rnorm(50))
      pnorm(x)
    }))),
    modifies_its_argument = bad(quote(list(function(x) {
      x[] <- 0
      rep(0.5, length(x))
    })))
  ))
}

# A level or alpha: only values strictly between 0 and 1 have a meaning.
arg_level <- function(message) function(name) {
  c(arg_number()(name), list(
    zero = bad(quote(0), message),
    one = bad(quote(1), message),
    negative = bad(quote(-0.1), message),
    above_one = bad(quote(1.5), message),
    NaN_refused = bad(quote(NaN), message)
  ))
}

# Weights of a discrete family: masses, finite, non-negative, not all zero.
arg_weights <- function() function(name) {
  v <- as.name(name)
  c(arg_vector()(name), list(
    all_zero = bad(bquote(0 * .(v)), "weights must not all be zero"),
    negative = bad(bquote(replace(.(v), 3L, -1)), "weights must be finite and non-negative, got -1 at position 3"),
    zero_sum = bad(bquote(c(1, -1, numeric(length(.(v)) - 2L))),
                   "weights must be finite and non-negative, got -1 at position 2"),
    NaN_refused = bad(bquote(replace(.(v), 2L, NaN)), "weights must be finite and non-negative, got NaN at position 2")
  ))
}

# The observed value of a Gaussian statistic: a number.
arg_observed <- function() function(name) {
  c(arg_number()(name), list(
    NaN_refused = bad(quote(NaN), "observed must be finite, got NaN"),
    Inf_refused = bad(quote(Inf), "observed must be finite, got Inf")
  ))
}

families_table <- list(
  families_entry(
    "new(DiscreteFamily, t, w, theta)", quote(new(DiscreteFamily, t, w, theta)),
    list(t = arg_vector(), w = arg_weights(), theta = arg_number()), "constructor",
    quote(inherits(result, "Rcpp_DiscreteFamily") && agrees(result$pdf(theta), ref_pdf(t, w, theta)))),
  families_entry(
    "DiscreteFamily$get_theta", quote(fam$get_theta()), list(fam = arg_self()), "method",
    quote(identical(result, theta))),
  families_entry(
    "DiscreteFamily$set_theta", quote(fam$set_theta(theta)), list(fam = arg_self(), theta = arg_number()),
    "method", quote(is.null(result) && isTRUE(all.equal(fam$get_theta(), theta)))),
  families_entry(
    "DiscreteFamily$get_partition", quote(fam$get_partition()), list(fam = arg_self()), "method",
    quote(agrees(result, sum(w / sum(w) * exp(theta * t))))),
  families_entry(
    "DiscreteFamily$pdf", quote(fam$pdf(theta)), list(fam = arg_self(), theta = arg_number()), "method",
    quote(agrees(result, ref_pdf(t, w, theta)))),
  families_entry(
    "DiscreteFamily$cdf", quote(fam$cdf(theta, x, tie)),
    list(fam = arg_self(), theta = arg_number(), x = arg_number(), tie = arg_number()), "method",
    quote(agrees(result, ref_cdf(t, w, theta, x, tie)))),
  families_entry(
    "DiscreteFamily$ccdf", quote(fam$ccdf(theta, x, tie)),
    list(fam = arg_self(), theta = arg_number(), x = arg_number(), tie = arg_number()), "method",
    quote(agrees(result, ref_cdf(t, w, theta, x, tie, upper = TRUE)))),
  families_entry(
    "DiscreteFamily$equal_tailed_interval", quote(fam$equal_tailed_interval(observed, alpha, tol)),
    list(fam = arg_self(), observed = arg_number(), alpha = arg_level("alpha must lie strictly between 0 and 1"),
         tol = arg_tolerance()), "method",
    quote(is.double(result) && length(result) == 2L)),
  families_entry(
    "new(WeightedGaussianFamily, ...)", quote(new(WeightedGaussianFamily, y_obs, sigma, fns, width, n_grid)),
    list(y_obs = arg_observed(), sigma = arg_number(), fns = arg_function_list(), width = arg_number(),
         n_grid = arg_integer()),
    "constructor",
    quote(inherits(result, "Rcpp_WeightedGaussianFamily") &&
            agrees(result$pvalue(null_value, "less", center),
                   ref_pvalue(y_obs, sigma, fns, width, n_grid, null_value, "less", center)))),
  families_entry(
    "WeightedGaussianFamily$pvalue", quote(wgf$pvalue(null_value, alternative, center)),
    list(wgf = arg_self(), null_value = arg_number(), alternative = arg_string(), center = arg_number()),
    "method",
    quote(agrees(result, ref_pvalue(y_obs, sigma, fns, width, n_grid, null_value, alternative, center)) &&
            (is.nan(result) || (result >= 0 && result <= 1)))),
  families_entry(
    "WeightedGaussianFamily$pvalue with bad weight functions",
    quote(new(WeightedGaussianFamily, y_obs, sigma, fns, width, n_grid)$pvalue(null_value, alternative, center)),
    list(fns = arg_weight_functions()), "method",
    quote(agrees(result, ref_pvalue(y_obs, sigma, fns, width, n_grid, null_value, alternative, center)))),
  families_entry(
    "WeightedGaussianFamily$interval", quote(wgf$interval(center, level)),
    list(wgf = arg_self(), center = arg_number(), level = arg_level("level must lie strictly between 0 and 1")),
    "method",
    quote(is.double(result) && length(result) == 2L)),
  families_entry(
    "WeightedGaussianFamily$interval with bad weight functions",
    quote(new(WeightedGaussianFamily, y_obs, sigma, fns, width, n_grid)$interval(center, level)),
    list(fns = arg_weight_functions()), "method",
    quote(is.double(result) && length(result) == 2L))
)

test_that("DiscreteFamily and WeightedGaussianFamily answer bad input with an R error or an in-band result, never a crash or hang, and stay usable", {
  expect_sweep(families_table)
})
