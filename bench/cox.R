# Benchmark of selective_lasso(family = "cox") against one glmnet Cox fit.
#
# For n = 2,000 and p = 5,000 (Gaussian columns, five signals, exponential
# event times, about 30% censored), times the whole selective fit
# (randomization, proximal Newton solve with the diagonal of the partial
# likelihood's Hessian as working weights, exact Newton polish, Cox refit,
# selection event with the information X̃ᵀHX̃ as an operator, and inference
# for every selected variable) and one glmnet(family = "cox", lambda = λ)
# fit on the same data at the λ the selective fit used, and prints the
# ratio. The selective fit is also timed in its parts, so that a regression
# can be located.
# Run after installing the package: Rscript bench/cox.R
library(dorvemat)

# Elapsed and processor (user + system) seconds; on a shared machine the
# processor time is the steadier measure.
time_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  t <- system.time(eval(expr, env))
  c(elapsed = unname(t["elapsed"]), cpu = unname(t["user.self"] + t["sys.self"]))
}

survival_times <- function(X, beta, censoring_rate) {
  event <- rexp(nrow(X), exp(drop(X %*% beta)))
  censor <- rexp(nrow(X), censoring_rate)
  cbind(time = pmin(event, censor), status = as.numeric(event <= censor))
}

# Load glmnet and the package's code paths before timing them.
set.seed(3)
small <- matrix(rnorm(400), 40)
small_y <- survival_times(small, rep(0, 10), 0.3)
invisible(glmnet::glmnet(small, small_y, family = "cox", lambda = 0.1))
invisible(suppressMessages(selective_lasso(small, small_y, family = "cox", seed = 1, progress = FALSE)))

n <- 2000
p <- 5000
set.seed(1)
X <- matrix(rnorm(n * p), n, p)
colnames(X) <- paste0("x", seq_len(p))
beta <- c(0.5, -0.5, 0.4, 0.3, -0.3, rep(0, p - 5))
y <- survival_times(X, beta, 0.45)

t_selective <- time_of(fit <- selective_lasso(X, y, family = "cox", seed = 2, progress = FALSE))
lambda <- fit$lambda
t_glmnet <- time_of(reference <- glmnet::glmnet(X, y, family = "cox", lambda = lambda))
cat(sprintf("n = %d, p = %d, %.0f%% censored, lambda = %.4g: %d selected (glmnet: %d)\n", n, p,
            100 * (1 - mean(y[, "status"])), lambda, length(fit$selected), sum(reference$beta != 0)))
for (kind in c("elapsed", "cpu")) {
  cat(sprintf("%-7s selective_lasso(family = \"cox\") %.2f s | glmnet(family = \"cox\") %.2f s | ratio %.2f\n",
              kind, t_selective[kind], t_glmnet[kind], t_selective[kind] / t_glmnet[kind]))
}
cat(sprintf("solver: %d proximal Newton steps, %d polish rounds, KKT violation %.1e\n",
            fit$solver$iterations, fit$solver$polish_rounds, fit$solver$kkt_violation))

Rprof(tmp <- tempfile(), interval = 0.01)
invisible(selective_lasso(X, y, family = "cox", seed = 2, progress = FALSE))
Rprof(NULL)
parts <- summaryRprof(tmp)$by.total
keep <- c("data_units", "randomize_stage", "solve_stage", "inner_lasso", "polish_stage",
          "cox_refit", "cox_model", "selection_inference", "infer_targets")
cat("time by part (s):\n")
print(round(parts[paste0("\"", keep, "\"")[paste0("\"", keep, "\"") %in% rownames(parts)], "total.time", drop = FALSE], 2))
