var snakeOilKeyCipherKey = new Array();
function pushSnakeOil(values) {
    var i;
    // new Array(n) with a single number n makes n empty slots.
    if(values.length == 0 || typeof values[0] == "undefined") {
        snakeOilKeyCipherKey[snakeOilKeyCipherKey.length] = values.length;
        return;
    }
    for(i = 0; i < values.length; ++i) {
        snakeOilKeyCipherKey[snakeOilKeyCipherKey.length] = values[i];
    }
}
