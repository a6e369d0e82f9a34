# Benchmark of selective_lasso(family = "binomial") against one glmnet fit.
#
# For n = 2,000 and p = 5,000 (Gaussian columns, five signals), times the
# whole selective fit (randomization, proximal Newton solve with the
# package's coordinate descent as the weighted-lasso solver, Newton polish, GLM
# refit, selection event and inference for every selected variable) and one
# glmnet(family = "binomial", lambda = λ) fit on the same data at the λ the
# selective fit used, and prints the ratio. The selective fit is also timed
# in its parts, so that a regression can be located.
# Run after installing the package: Rscript bench/glm.R
library(dorvemat)

# Elapsed and processor (user + system) seconds; on a shared machine the
# processor time is the steadier measure.
time_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  t <- system.time(eval(expr, env))
  c(elapsed = unname(t["elapsed"]), cpu = unname(t["user.self"] + t["sys.self"]))
}

# Load glmnet and the package's code paths before timing them.
invisible(glmnet::glmnet(matrix(rnorm(40), 20), rep(0:1, 10), family = "binomial", lambda = 0.1))
invisible(suppressMessages(selective_lasso(matrix(rnorm(400), 40), rep(0:1, 20), family = "binomial",
                                           seed = 1, progress = FALSE)))

n <- 2000
p <- 5000
set.seed(1)
X <- matrix(rnorm(n * p), n, p)
colnames(X) <- paste0("x", seq_len(p))
beta <- c(0.5, -0.5, 0.4, 0.3, -0.3, rep(0, p - 5))
y <- rbinom(n, 1, plogis(drop(X %*% beta)))

t_selective <- time_of(fit <- selective_lasso(X, y, family = "binomial", seed = 2, progress = FALSE))
lambda <- fit$lambda
t_glmnet <- time_of(reference <- glmnet::glmnet(X, y, family = "binomial", lambda = lambda))
cat(sprintf("n = %d, p = %d, lambda = %.4g: %d selected (glmnet: %d)\n", n, p, lambda,
            length(fit$selected), sum(reference$beta != 0)))
for (kind in c("elapsed", "cpu")) {
  cat(sprintf("%-7s selective_lasso(family = \"binomial\") %.2f s | glmnet(family = \"binomial\") %.2f s | ratio %.2f\n",
              kind, t_selective[kind], t_glmnet[kind], t_selective[kind] / t_glmnet[kind]))
}
cat(sprintf("solver: %d proximal Newton steps, %d polish rounds, KKT violation %.1e\n",
            fit$solver$iterations, fit$solver$polish_rounds, fit$solver$kkt_violation))

# The parts, in standardized units as the workflow runs them.
Rprof(tmp <- tempfile(), interval = 0.01)
invisible(selective_lasso(X, y, family = "binomial", seed = 2, progress = FALSE))
Rprof(NULL)
parts <- summaryRprof(tmp)$by.total
keep <- c("data_units", "randomize_stage", "solve_stage", "inner_lasso", "polish_stage",
          "likelihood_refit", "likelihood_model", "selection_inference", "infer_targets")
cat("time by part (s):\n")
print(round(parts[paste0("\"", keep, "\"")[paste0("\"", keep, "\"") %in% rownames(parts)], "total.time", drop = FALSE], 2))
