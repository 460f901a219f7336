var imgLoadRetryInterval = 3000;
var imgLoadMaxRetries = 10;
var minIframeLoadInterval = 2000;
var eventDelay = 10;

function createNonCharKeys() {
    var keys = new Object();
    var i;
    for(i = 0; i < nonCharKeyList.length; ++i) {
        keys[nonCharKeyList[i]] = true;
    }
    return keys;
}
var nonCharKeys = createNonCharKeys();

var useOnMouseWheel = false;
var useOnDOMMouseScroll = false;
var bodyOverflowHiddenNotSupported = false;
var fixMousePosition = false;
var leftMouseButtonIs1 = false;
var useBackspaceCaptureHack = false;

function detectBrowserQuirks() {
    var ua = navigator.userAgent.toLowerCase();
    var msiePos = ua.indexOf("msie ");
    var version, is16Bit;
    if(ua.indexOf("chrome") != -1 || ua.indexOf("chromium") != -1) {
        useOnMouseWheel = true;
    }
    if(ua.indexOf("firefox") != -1) {
        useOnDOMMouseScroll = true;
    }
    if(ua.indexOf("classilla") != -1) {
        bodyOverflowHiddenNotSupported = true;
    }
    if(msiePos > 0) {
        version = parseInt(ua.substring(msiePos + 5), 10);
        is16Bit =
            ua.indexOf("windows 3.1") != -1 ||
            ua.indexOf("win16") != -1 ||
            ua.indexOf("windows 16-bit") != -1;
        useOnMouseWheel = true;
        if(version <= 8) {
            fixMousePosition = true;
            leftMouseButtonIs1 = true;
        }
        if(version <= 4 || (version == 5 && is16Bit)) {
            bodyOverflowHiddenNotSupported = true;
            useBackspaceCaptureHack = true;
        }
    }
}

var shutdown = false;
var eventQueue = new Array();
var eventQueueStartIdx = 0;
var mouseX = 0;
var mouseY = 0;
var mouseMoved = false;
var shiftDown = false;
var controlDown = false;
var altDown = false;

var imgs = new Array();
var currentImgLoadIdx = 0;
var imgReqIdx = 0;
var imgLoadEventCount = 0;
var imgLoadFirstReqSent = false;
var imgLoadAttempts = 0;
var imgReloadIdx = 0;
var earlyResendAllowed = false;
var pendingPostImgLoadIdx = 0;
var cursorClasses = new Array("handCursor", "normalCursor", "textCursor");

var nextIframeLoadTime = new Date().getTime();
var iframeLoadIdx = 1;
var iframeLoadScheduled = false;
var iframeFormIdx = 0;

function startImgLoad() {
    if(shutdown) {
        return;
    }
    ++currentImgLoadIdx;
    imgLoadEventCount = eventQueue.length;
    imgLoadFirstReqSent = false;
    imgLoadAttempts = 0;
    imgReloadIdx = 0;
    earlyResendAllowed = true;
    sendImgReq(currentImgLoadIdx);
}

function viewSize() {
    var width = document.body.clientWidth;
    var height = document.body.clientHeight;
    if(!width || !height) {
        width = window.innerWidth;
        height = window.innerHeight;
    }
    if(bodyOverflowHiddenNotSupported) {
        width -= 1;
        height -= 2;
    }
    if(!(width >= 1)) {
        width = 1;
    }
    if(!(height >= 1)) {
        height = 1;
    }
    return new Array(width, height);
}

function sendImgReq(loadIdx) {
    var size, immediate, url, i;
    if(shutdown || loadIdx != currentImgLoadIdx) {
        return;
    }
    if(imgLoadAttempts > imgLoadMaxRetries) {
        document.title = programName + ": Connection lost";
        window.status = programName + ": Connection lost";
        shutdown = true;
        return;
    }
    ++imgLoadAttempts;
    if(mouseMoved) {
        eventQueue[eventQueue.length] = "MMO_" + mouseX + "_" + mouseY;
        mouseMoved = false;
    }
    size = viewSize();
    immediate = (imgLoadFirstReqSent || imgReqIdx == 0) ? 1 : 0;
    imgLoadFirstReqSent = true;
    ++imgReqIdx;
    url =
        pathPrefix + "/image/" + mainIdx + "/" + imgReqIdx + "/" + immediate + "/" +
        size[0] + "/" + size[1] + "/" + eventQueueStartIdx + "/";
    for(i = 0; i < eventQueue.length; ++i) {
        url += eventQueue[i] + "/";
    }
    imgs[loadIdx % 2].src = url;
    scheduleImgReload(imgLoadRetryInterval);
}

function scheduleImgReload(delay) {
    ++imgReloadIdx;
    setTimeout("imgReloadTimeoutComplete(" + currentImgLoadIdx + ", " + imgReloadIdx + ")", delay);
}

function imgReloadTimeoutComplete(loadIdx, reloadIdx) {
    if(loadIdx != currentImgLoadIdx || reloadIdx != imgReloadIdx) {
        return;
    }
    sendImgReq(loadIdx);
}

function newEventNotify() {
    if(shutdown || !earlyResendAllowed || currentImgLoadIdx == 0) {
        return;
    }
    earlyResendAllowed = false;
    if(imgLoadAttempts > 0) {
        --imgLoadAttempts;
    }
    scheduleImgReload(eventDelay);
}

function imgLoadHandler(elemIdx) {
    var loadIdx = currentImgLoadIdx;
    var remaining, i;
    if(shutdown || elemIdx != loadIdx % 2) {
        return;
    }
    earlyResendAllowed = false;
    ++imgReloadIdx;
    eventQueueStartIdx += imgLoadEventCount;
    remaining = new Array();
    for(i = imgLoadEventCount; i < eventQueue.length; ++i) {
        remaining[remaining.length] = eventQueue[i];
    }
    eventQueue = remaining;
    if(pendingPostImgLoadIdx != 0) {
        postImgLoadHandler(pendingPostImgLoadIdx);
    }
    updateCursor(elemIdx);
    imgs[elemIdx].style.zIndex = 3;
    imgs[1 - elemIdx].style.zIndex = 2;
    pendingPostImgLoadIdx = loadIdx;
    setTimeout("postImgLoadHandler(" + loadIdx + ")", 0);
    startImgLoad();
}

function postImgLoadHandler(loadIdx) {
    if(shutdown || loadIdx != pendingPostImgLoadIdx) {
        return;
    }
    pendingPostImgLoadIdx = 0;
    if(loadIdx >= 3) {
        if(imgs[loadIdx % 2].width % 2 == 0) {
            loadIframe();
        } else {
            cancelIframeLoad();
        }
    }
    updateCursor(loadIdx % 2);
}

function updateCursor(elemIdx) {
    var img = imgs[elemIdx];
    var className = cursorClasses[img.height % 3];
    if(img.className != className) {
        img.className = className;
    }
}

function loadIframe() {
    var delay;
    if(iframeLoadScheduled) {
        return;
    }
    iframeLoadScheduled = true;
    delay = nextIframeLoadTime - new Date().getTime();
    if(delay < 0) {
        delay = 0;
    }
    setTimeout("iframeLoadHandler(" + iframeLoadIdx + ")", delay);
}

function cancelIframeLoad() {
    if(iframeLoadScheduled) {
        iframeLoadScheduled = false;
        ++iframeLoadIdx;
    }
}

function iframeLoadHandler(loadIdx) {
    if(shutdown || !iframeLoadScheduled || loadIdx != iframeLoadIdx) {
        return;
    }
    iframeLoadScheduled = false;
    ++iframeLoadIdx;
    nextIframeLoadTime = new Date().getTime() + minIframeLoadInterval;
    ++iframeFormIdx;
    if(iframeFormIdx >= document.forms.length - 1) {
        iframeFormIdx = 0;
    }
    document.forms[iframeFormIdx].innerHTML =
        "<iframe src=\"" + pathPrefix + "/iframe/" + mainIdx + "/" +
        Math.floor(1e9 * Math.random()) + "/\"></iframe>";
}

function putEvent(token) {
    eventQueue[eventQueue.length] = token;
    newEventNotify();
}

function encodeKey(key) {
    var idx = (eventQueueStartIdx + eventQueue.length) % snakeOilKeyCipherKey.length;
    return key ^ snakeOilKeyCipherKey[idx];
}

function isReleased(flag) {
    return typeof flag == "boolean" && !flag;
}

function sanitizeModifiers(e, action) {
    var shiftAdded = false;
    var controlAdded = false;
    if(
        isReleased(e.shiftKey) && isReleased(e.ctrlKey) && isReleased(e.altKey) &&
        (shiftDown || controlDown || altDown)
    ) {
        if(shiftDown) {
            putEvent("KUP_" + encodeKey(16));
        }
        if(controlDown) {
            putEvent("KUP_" + encodeKey(17));
        }
        if(altDown) {
            putEvent("KUP_" + encodeKey(18));
        }
        shiftDown = false;
        controlDown = false;
        altDown = false;
    }
    if(e.shiftKey && !shiftDown) {
        putEvent("KDN_" + encodeKey(16));
        shiftAdded = true;
    }
    if(e.ctrlKey && !controlDown) {
        putEvent("KDN_" + encodeKey(17));
        controlAdded = true;
    }
    action();
    if(controlAdded) {
        putEvent("KUP_" + encodeKey(17));
    }
    if(shiftAdded) {
        putEvent("KUP_" + encodeKey(16));
    }
}

function getEvent(e) {
    return e ? e : window.event;
}

function preventDefault(e) {
    if(e.preventDefault) {
        e.preventDefault();
    }
    e.returnValue = false;
    return false;
}

function updateMousePosition(e) {
    mouseX = Math.floor(e.clientX);
    mouseY = Math.floor(e.clientY);
    if(fixMousePosition) {
        mouseX -= 2;
        mouseY -= 2;
    }
}

// The button as 0 left, 1 middle, 2 right; -1 for any other.
function mouseButton(e) {
    var button = parseInt(e.button, 10);
    if(button != 0 && button != 1 && button != 2) {
        return -1;
    }
    if(leftMouseButtonIs1 && button == 1) {
        button = 0;
    }
    return button;
}

function onMouseDown(e) {
    var button;
    e = getEvent(e);
    updateMousePosition(e);
    button = mouseButton(e);
    if(button != -1) {
        sanitizeModifiers(e, function() {
            putEvent("MDN_" + mouseX + "_" + mouseY + "_" + button);
        });
    }
    window.focus();
    return preventDefault(e);
}

function onMouseUp(e) {
    var button;
    e = getEvent(e);
    updateMousePosition(e);
    button = mouseButton(e);
    if(button != -1) {
        putEvent("MUP_" + mouseX + "_" + mouseY + "_" + button);
    }
    return preventDefault(e);
}

function onDoubleClick(e) {
    e = getEvent(e);
    updateMousePosition(e);
    putEvent("MDBL_" + mouseX + "_" + mouseY);
    return preventDefault(e);
}

function onMouseMove(e) {
    e = getEvent(e);
    updateMousePosition(e);
    if(!mouseMoved) {
        mouseMoved = true;
        newEventNotify();
    }
}

function putWheelEvent(delta) {
    putEvent("MWH_" + mouseX + "_" + mouseY + "_" + delta);
}

function onDOMMouseScroll(e) {
    putWheelEvent(-120 * e.detail);
    return preventDefault(e);
}

function onMouseWheel(e) {
    e = getEvent(e);
    putWheelEvent(e.wheelDelta);
    return preventDefault(e);
}

function onWheel(e) {
    e = getEvent(e);
    putWheelEvent(e.deltaY > 0 ? -120 : (e.deltaY < 0 ? 120 : 0));
    return preventDefault(e);
}

function onMouseLeave(e) {
    putEvent("MOUT_" + mouseX + "_" + mouseY);
}

function isLetter(key) {
    return (key >= 65 && key <= 90) || (key >= 97 && key <= 122);
}

function onKeyPress(e) {
    var key;
    if(e) {
        key = e.which;
    } else {
        e = window.event;
        key = e.keyCode;
    }
    if(key > 32 && !(controlDown && isLetter(key))) {
        sanitizeModifiers(e, function() {
            putEvent("KPR_" + encodeKey(key));
        });
    }
    return preventDefault(e);
}

function onKeyDown(e) {
    var key;
    e = getEvent(e);
    key = e.keyCode;
    if(controlDown && key >= 65 && key <= 90) {
        putEvent("KPR_" + encodeKey(key + 32));
        return preventDefault(e);
    }
    if(nonCharKeys[key] != true) {
        return true;
    }
    if(key == 16) {
        shiftDown = true;
    }
    if(key == 17) {
        controlDown = true;
    }
    if(key == 18) {
        altDown = true;
    }
    sanitizeModifiers(e, function() {
        putEvent("KDN_" + encodeKey(key));
    });
    return preventDefault(e);
}

function onKeyUp(e) {
    var key;
    e = getEvent(e);
    key = e.keyCode;
    if(nonCharKeys[key] != true) {
        return true;
    }
    if(key == 17 || key == 18) {
        controlDown = false;
        altDown = false;
        putEvent("KUP_" + encodeKey(17));
        putEvent("KUP_" + encodeKey(18));
    } else {
        if(key == 16) {
            shiftDown = false;
        }
        putEvent("KUP_" + encodeKey(key));
    }
    return preventDefault(e);
}

function focusInput() {
    document.forms[3].elements[0].focus();
}

function registerEventHandlers() {
    imgs[0].onload = function() {
        imgLoadHandler(0);
    };
    imgs[1].onload = function() {
        imgLoadHandler(1);
    };
    window.onresize = newEventNotify;
    document.onmousedown = onMouseDown;
    document.onmouseup = onMouseUp;
    document.ondblclick = onDoubleClick;
    document.onmousemove = onMouseMove;
    if(useOnDOMMouseScroll) {
        window.addEventListener("DOMMouseScroll", onDOMMouseScroll, false);
    } else if(useOnMouseWheel) {
        document.onmousewheel = onMouseWheel;
    } else {
        document.onwheel = onWheel;
    }
    document.body.onmouseleave = onMouseLeave;
    if(useBackspaceCaptureHack) {
        document.forms[3].onsubmit = function() {
            return false;
        };
        window.onfocus = function() {
            setTimeout("focusInput()", 0);
        };
    } else {
        document.forms[3].innerHTML = "";
        window.onblur = function() {
            putEvent("FOUT");
        };
    }
    document.ondragstart = function() {
        return false;
    };
    document.oncontextmenu = function(e) {
        return preventDefault(getEvent(e));
    };
    document.onkeypress = onKeyPress;
    document.onkeydown = onKeyDown;
    document.onkeyup = onKeyUp;
}

window.onbeforeunload = function() {
    var url, end;
    if(shutdown) {
        return;
    }
    shutdown = true;
    url = pathPrefix + "/close/" + mainIdx + "/";
    imgs[0].src = url;
    imgs[1].src = url;
    end = new Date().getTime() + 50;
    while(new Date().getTime() < end) {
    }
};

window.onload = function() {
    detectBrowserQuirks();
    imgs[0] = document.images[0];
    imgs[1] = document.images[1];
    registerEventHandlers();
    startImgLoad();
};
