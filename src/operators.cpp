#include "operators.h"

#include <stdexcept>
#include <string>

namespace dorvemat {

void check_length(const char* what, std::int64_t given, std::int64_t expected) {
    if (given != expected) {
        throw std::invalid_argument(std::string(what) + ": expected a vector of length " +
                                    std::to_string(expected) + ", got length " +
                                    std::to_string(given));
    }
}

Vector DenseOperator::multiply(const Vector& x) const {
    Vector result = Vector::Zero(matrix.rows());
    result.noalias() += matrix * x;
    return result;
}

Vector DenseOperator::multiply_transpose(const Vector& y) const {
    return matrix.transpose() * y;
}

Matrix to_dense(const LinearOperator& op) {
    const std::int64_t n = op.cols();
    const std::int64_t m = op.rows();
    Matrix result(m, n);
    for (std::int64_t i = 0; i < n; ++i) {
        Vector e = Vector::Zero(n);
        e(i) = 1.0;
        result.col(i) = op.multiply(e).head(m);
    }
    return result;
}

}  // namespace dorvemat

dorvemat::Vector LinearOp::multiply(const dorvemat::Vector& x) const {
    dorvemat::check_length("multiply", x.size(), op->cols());
    return op->multiply(x);
}

dorvemat::Vector LinearOp::multiply_transpose(const dorvemat::Vector& y) const {
    dorvemat::check_length("multiply_transpose", y.size(), op->rows());
    return op->multiply_transpose(y);
}
